#pragma once
// A captureless lambda as a GLib signal handler (G_CALLBACK is a macro, and
// a lambda's body may hold commas a macro would split on).

#include <glib-object.h>

namespace qorv::shell::gtk {

template <class Fn>
GCallback Callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

}  // namespace qorv::shell::gtk
