#pragma once
// The text of a duration in log lines and messages: "1s", "500ms", "1.5s",
// "1m30s", "3h0m2s", "54.148041058s", "-2s" (hours, minutes and seconds
// with the fraction's trailing zeros dropped; below a second in ms, µs or
// ns). Stateless; callable from any thread.

#include <string>

#include "base/clock.h"

namespace qorv {

std::string DurationText(Duration d);

}  // namespace qorv
