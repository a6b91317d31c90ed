/*
 * Table-driven tests that pin down ScaledWindowSize, which turns a percentage, a display list and
 * an optional window geometry into an optional size. The window's centre picks the display, and
 * the scaled size is then capped to that display's full width and to its height less 60. Each row
 * is independent, and the tests share no state.
 */
#include "ui/window_scale.h"

#include <gtest/gtest.h>

namespace qorv::ui {
namespace {

TEST(ScaledWindowSize, ScalesAndFitsIntoTheDisplayHoldingTheCentre) {
  const Rect laptop{0, 0, 1440, 900};
  const Rect right{1440, 0, 1920, 1080};
  const Rect small{0, 0, 800, 600};
  const WindowGeometry on_laptop{{100, 100}, {1280, 720}};   // centre 740,460
  const WindowGeometry on_right{{2000, 200}, {1000, 600}};   // centre 2500,500
  const WindowGeometry nowhere{{-5000, -5000}, {100, 100}};  // centre on no display
  struct Case {
    const char* what;
    int percent;
    std::vector<Rect> displays;
    std::optional<WindowGeometry> window;
    // Empty when no size is expected: the percentage is outside 50 to 200, or there is no window.
    std::optional<Size> want;
  };
  // Fractions are dropped: 57% of 1280x720 is 729.6x410.4, giving 729x410. In the fallback row,
  // display 0 is the smaller one, so choosing the other would give 1920x1020 and fail.
  const Case cases[] = {
      {"below the range", 49, {laptop}, on_laptop, std::nullopt},
      {"above the range", 201, {laptop}, on_laptop, std::nullopt},
      {"lowest", 50, {laptop}, on_laptop, Size{640, 360}},
      {"200 on 1440x900", 200, {laptop}, on_laptop, Size{1440, 840}},
      {"truncated", 57, {laptop}, on_laptop, Size{729, 410}},
      {"second display", 200, {laptop, right}, on_right, Size{1920, 1020}},
      {"no display holds the centre: display 0", 200, {small, right}, nowhere, Size{800, 540}},
      {"no displays: unfitted", 200, {}, on_laptop, Size{2560, 1440}},
      {"no window", 100, {laptop}, std::nullopt, std::nullopt},
      {"no window, no displays", 100, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledWindowSize(c.percent, c.displays, c.window), c.want) << c.what;
  }
}

TEST(ScaledWindowSize, DisplayEdgesAreInclusiveLeftAndTopExclusiveRightAndBottom) {
  const Rect left{0, 0, 1000, 800};
  const Rect right{1000, 0, 1600, 1000};
  // A 2x2 window has its centre at position + 1.
  struct Case {
    std::vector<Rect> displays;
    Point position;
    Size want;
  };
  // The expected sizes fill the chosen display, so they identify it; doubling the window's own 2x2
  // would give only 4x4. The last two rows list the right display first, so a hit on the left one
  // can't be mistaken for the fallback.
  const Case cases[] = {
      {{left, right}, {998, 10}, {1000, 740}},   // centre x 999: inside the left display
      {{left, right}, {999, 10}, {1600, 940}},   // centre x 1000: the right display's left edge
      {{right, left}, {10, 798}, {1000, 740}},   // centre y 799: inside the left display
      {{right, left}, {10, 799}, {1600, 940}},   // centre y 800: on none, so display 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledWindowSize(200, c.displays, WindowGeometry{c.position, {2, 2}}), c.want)
        << "position " << c.position.x << "," << c.position.y;
  }
}

}  // namespace
}  // namespace qorv::ui
