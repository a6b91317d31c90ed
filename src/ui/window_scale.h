#pragma once
// The window size for a UI scale: 1280 x 720 scaled by percent / 100,
// each side truncated, then fitted into the display that holds the
// window's centre (display 0 when none does) with 60 pixels of height
// kept free for the desktop's panels. A pure function; the App service
// reads the geometry and applies the answer on the UI thread.

#include <optional>
#include <vector>

#include "ui/shell_host.h"

namespace qorv::ui {

inline constexpr int kMinWindowScalePercent = 50;
inline constexpr int kMaxWindowScalePercent = 200;
inline constexpr Size kBaseWindowSize{1280, 720};
// Height left to the desktop's panels on the chosen display.
inline constexpr int kDisplayHeightReserve = 60;

// The new size, or nullopt when nothing is to happen: the percent is out
// of range, or displays exist but there is no window. `displays` is empty
// when the query failed or found none; `window` holds the window's
// position and size when there is one. Without displays a window gets the
// scaled size unfitted.
struct WindowGeometry {
  Point position;
  Size size;
};
std::optional<Size> ScaledWindowSize(int percent, const std::vector<Rect>& displays,
                                     const std::optional<WindowGeometry>& window);

}  // namespace qorv::ui
