/*
 * Picks the display under the window's centre and caps the scaled base size by it, each side on
 * its own, so a capped result may lose the 16:9 shape.
 */
#include "ui/window_scale.h"

#include <algorithm>

namespace qorv::ui {

namespace {

// The right and bottom edges are outside, so a point on the border of two adjoining displays
// belongs to just one.
bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

std::optional<Size> ScaledWindowSize(int percent, const std::vector<Rect>& displays,
                                     const std::optional<WindowGeometry>& window) {
  if (percent < kMinWindowScalePercent || percent > kMaxWindowScalePercent) return std::nullopt;
  if (!window) return std::nullopt;
  const double factor = static_cast<double>(percent) / 100.0;
  const Size target{static_cast<int>(kBaseWindowSize.width * factor),
                    static_cast<int>(kBaseWindowSize.height * factor)};
  if (displays.empty()) return target;

  const Point centre{window->position.x + window->size.width / 2, window->position.y + window->size.height / 2};
  const Rect* display = &displays.front();
  for (const Rect& d : displays) {
    if (contains(d, centre)) {
      display = &d;
      break;
    }
  }
  // At 200 percent on a 1920 x 1080 display, 2560 x 1440 becomes 1920 x 1020.
  return Size{std::min(target.width, display->width), std::min(target.height, display->height - kDisplayHeightReserve)};
}

}  // namespace qorv::ui
