#pragma once
// Internal: a duration written the way the tracker log lines show retry
// delays: "54.148041058s", "27m3.2s", "1h0m0s", "250ms" (hours, minutes
// and seconds with the fraction's trailing zeros dropped; sub-second
// values in ms, µs or ns).

#include <string>

#include "base/clock.h"

namespace qorv::torrent::detail {

std::string FormatLogDuration(Duration d);

}  // namespace qorv::torrent::detail
