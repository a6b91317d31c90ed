#pragma once
// The registry of everything the page may call, generated at build time
// from bindings.json (gen_bindings.py): App's methods as "qorv.App.<Name>"
// and the shell builtins under their own names. The generated code checks
// at compile time that each method's C++ parameters and failure form match
// the manifest.

#include "base/error.h"
#include "ui/app.h"
#include "ui/binding_table.h"
#include "ui/shell_builtins.h"

namespace qorv::ui {

// Both fail only when a name or id is taken twice.
Status AddAppBindings(App& app, BindingTable& table);
Status AddShellBuiltins(ShellBuiltins& builtins, BindingTable& table);

}  // namespace qorv::ui
