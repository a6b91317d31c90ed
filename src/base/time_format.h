#pragma once
// RFC 3339 time stamps as stored records and the UI read them: nanosecond
// fractions with trailing zeros dropped, "Z" for UTC, "+hh:mm" otherwise.
// The zero time (WallTime{}) is written "0001-01-01T00:00:00Z".

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qorv {

// Formats in the local zone (the zone the process runs in).
std::string FormatRFC3339Nano(WallTime t);
std::string FormatRFC3339NanoUTC(WallTime t);
Result<WallTime> ParseRFC3339(std::string_view text);
bool IsZeroTime(WallTime t);

}  // namespace qorv
