#pragma once
// How a DownloadManager is built: its data folder, clock, hosted servers,
// desktop services and BitTorrent engine. Every field has a working
// default; tests replace the outside world through them.

#include <memory>
#include <string>

#include "base/clock.h"
#include "manager/bt_services.h"
#include "manager/managed_server.h"

namespace qorv::manager {

class CommandRunner;
class FileManagerReveal;
class LaunchAtLogin;

struct DownloadManagerOptions {
  bool headless = false;
  // The data folder of the settings file, the task database, the JSON
  // fallback list and the BitTorrent folder; empty: config::DataDir().
  std::string data_dir;
  // Time source of task ids, the progress monitor's ticks and speed
  // samples and the notification debounce; the real clock when null.
  std::shared_ptr<Clock> clock;
  // Build the aria2 JSON-RPC server and the browser-extension API; none
  // when empty.
  ManagedServerFactory aria2_server_factory;
  ManagedServerFactory extension_server_factory;
  // Whether SetContext, outside headless mode, starts capturing the
  // process's standard streams and logger into app_log events
  // (SetupLogRedirection) through the process's ProcessLogCapture
  // (log_capture.h; without one nothing is captured). Off unless the
  // desktop start-up asks for it: the overload of DownloadManager::Create
  // taking the headless flag turns it on for a GUI manager.
  bool capture_process_output = false;
  // Start xdg-open for the open actions and ask the file manager to show
  // an item; the real ones (posix_spawn, the session bus) when null.
  std::shared_ptr<CommandRunner> command_runner;
  std::shared_ptr<FileManagerReveal> file_manager;
  // The login item a settings save writes or removes; the XDG autostart
  // entry of this executable when null.
  std::shared_ptr<const LaunchAtLogin> launch_at_login;
  // Build the BitTorrent engine, the metadata service and a magnet
  // inspector from their configuration; the engine adapter's when empty.
  BTEngineBuilder bt_engine_builder;
  BTMetadataServiceFactory bt_metadata_factory;
  BTInspectorBuilder bt_inspector_builder;
};

}  // namespace qorv::manager
