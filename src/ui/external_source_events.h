#pragma once
// How the GUI entry ties external sources, the launch broker, the
// activation controller and the page together:
//   - a launch's arguments (the first launch, an opened file or URL, a
//     second launch handed over) are parsed and queued (HandleExternalBTArgs,
//     HandleSecondInstance);
//   - the broker hands entries to the page as "open_bt_source"
//     (OpenBTSourceEmitter);
//   - the page's "bt_external_source_ready", "bt_external_source_not_ready"
//     and "bt_external_source_consumed" drive the broker
//     (ConnectExternalSourceEvents);
//   - files dropped on the window answer "task_source_files_dropped"
//     (EmitDroppedFiles).
//
// Threads: any; these only call the broker, the controller and the bridge,
// which are thread-safe. The broker, the controller and the bridge must
// outlive the functions installed here.

#include <string>
#include <vector>

#include "ui/activation_controller.h"
#include "ui/bridge_core.h"
#include "ui/launch_broker.h"

namespace qorv::ui {

inline constexpr std::string_view kEventOpenBTSource = "open_bt_source";
inline constexpr std::string_view kEventFilesDropped = "task_source_files_dropped";
inline constexpr std::string_view kEventSourceReady = "bt_external_source_ready";
inline constexpr std::string_view kEventSourceNotReady = "bt_external_source_not_ready";
inline constexpr std::string_view kEventSourceConsumed = "bt_external_source_consumed";

// Parses `args` (no program path) against `cwd` and queues the source or
// the error entry; true when they carried either.
bool HandleExternalBTArgs(LaunchBroker& broker, const std::vector<std::string>& args, const std::string& cwd);

// A second launch in the running instance: `argv` with the program path
// first, `cwd` the second launch's own working directory. Brings the
// window up unless it was a launch at login without a source.
void HandleSecondInstance(LaunchBroker& broker, ActivationController& activation,
                          const std::vector<std::string>& argv, const std::string& cwd);

// The broker's emitter: "open_bt_source" to the current window; false
// without one.
LaunchBroker::Emitter OpenBTSourceEmitter(BridgeCore& core);

// Installs the three page events on the bridge (before a page connects).
void ConnectExternalSourceEvents(BridgeCore& core, LaunchBroker& broker);

// Classifies the paths and emits "task_source_files_dropped"; nothing for
// an empty list.
void EmitDroppedFiles(BridgeCore& core, const std::vector<std::string>& paths);

}  // namespace qorv::ui
