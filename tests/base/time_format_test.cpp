#include "base/time_format.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qorv {
namespace {

using namespace std::chrono;

TEST(TimeFormatTest, NanosecondsTrimmedAndRoundTrip) {
  WallTime t = WallTime(duration_cast<WallTime::duration>(seconds(1700000000) + nanoseconds(123450000)));
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.12345Z"), t);
  EXPECT_EQ(*ParseRFC3339("2023-11-15T06:13:20.12345+08:00"), t);
  WallTime whole = WallTime(seconds(1700000000));
  EXPECT_EQ(FormatRFC3339NanoUTC(whole), "2023-11-14T22:13:20Z");
}

TEST(TimeFormatTest, ZeroTimeAndBadInput) {
  EXPECT_EQ(FormatRFC3339Nano(WallTime{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), WallTime{});
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qorv
