#pragma once
// The page compiled into the executable (ui/ui_assets.h) as the window's
// PageSource, with its Content-Security-Policy. Without a generated asset
// table in this build every path answers 404.

#include "shell/gtk/page_source.h"

namespace qorv::shell::gtk {

PageSource EmbeddedPage();

}  // namespace qorv::shell::gtk
