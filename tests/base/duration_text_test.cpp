#include "base/duration_text.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace qorv {
namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, UnitsFractionsAndSigns) {
  struct Case {
    Duration d;
    const char* text;
  };
  for (Case c : {Case{0s, "0s"}, Case{1s, "1s"}, Case{500ms, "500ms"}, Case{1500ms, "1.5s"}, Case{90s, "1m30s"},
                 Case{1h, "1h0m0s"}, Case{3h + 2s, "3h0m2s"}, Case{1500us, "1.5ms"}, Case{250ns, "250ns"},
                 Case{Duration(54148041058), "54.148041058s"}, Case{27min + 3200ms, "27m3.2s"}, Case{-2s, "-2s"},
                 Case{-1500us, "-1.5ms"}})
    EXPECT_EQ(DurationText(c.d), c.text);
  // The most negative duration has no positive counterpart.
  EXPECT_EQ(DurationText(Duration(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace qorv
