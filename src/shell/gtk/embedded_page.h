#pragma once
// The page compiled into the executable (ui/ui_assets.h) as the window's
// PageSource, with its Content-Security-Policy.

#include "shell/gtk/page_source.h"

namespace qorv::shell::gtk {

PageSource EmbeddedPage();

}  // namespace qorv::shell::gtk
