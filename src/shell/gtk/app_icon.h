#pragma once
// The application's icon (data/icons/qorv.svg, compiled in) and the copy
// notifications show: the daemon loads an icon by path, so it is written
// into the per-user runtime folder (runtime_file.h), never a shared
// temporary folder.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::shell::gtk {

// The icon name the desktop entry installs.
inline constexpr std::string_view kAppIconName = "qorv";

std::string_view AppIconSvg();

// Writes the icon for notifications; gives its path.
Result<std::string> WriteNotificationIcon();

}  // namespace qorv::shell::gtk
