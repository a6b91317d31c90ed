#pragma once
// ManagedServer: a remote-control server that the download task manager
// builds and starts during its construction and stops at shutdown (the
// aria2 JSON-RPC server, the browser-extension API). The application
// installs a factory, so the manager does not depend on the servers and the
// servers see only what this header and the manager's public operations
// offer. A server that streams task changes to its clients (the extension
// API) offers a TaskEventStream, which the manager feeds.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "downloader/download_task.h"
#include "torrent/core/task.h"

namespace qorv::config {
class SettingsManager;
}  // namespace qorv::config

namespace qorv::manager {

class DownloadManager;

// Task changes pushed to a server's stream clients, whatever the UI
// conditions (run context, emitter, run mode). Lock order: the stream's own
// client lock comes before the manager's task-map lock and the BitTorrent
// task manager's lock (a new client's first snapshots are read under it),
// so the manager calls these only after releasing those locks. Thread-safe;
// never blocks on a client.
class TaskEventStream {
 public:
  virtual ~TaskEventStream() = default;
  // One download task changed; `task` is the copy the UI's task_updated
  // carries.
  virtual void BroadcastTaskUpdate(const downloader::DownloadTask& task) = 0;
  // Once a second from the progress monitor: the stream collects and sends
  // the unfinished download tasks.
  virtual void BroadcastTasksSnapshot() = 0;
  // One BitTorrent task changed.
  virtual void BroadcastBTTaskUpdate(const torrent::Task& task) = 0;
  // The BitTorrent task manager reported its whole list.
  virtual void BroadcastBTTasksSnapshot(const std::vector<torrent::Task>& tasks) = 0;
};

class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  virtual Status Start(int64_t port) = 0;
  virtual Status Stop() = 0;
  virtual bool IsRunning() const = 0;
  // The server's event stream; null for a server without one.
  virtual TaskEventStream* EventStream() { return nullptr; }
};

// The servers the manager hosts, named by the operations that start, stop
// or ask after one of them.
enum class HostedServer { kAria2RPC, kExtensionAPI };

// What a server needs of the manager's internals, handed over when the
// server is built. Every hook may be called from any thread until the
// manager has stopped the server.
struct ManagerHooks {
  // The manager's settings store, to read (never to change: a change goes
  // through the manager's saves). Never null; it outlives the server, which
  // the manager destroys first.
  const config::SettingsManager* settings = nullptr;
  std::function<void(const std::string& name, const Json& payload)> emit_event;
  std::function<void()> activate_window;
  // The admission refusal for `action` once shutdown or a reset began.
  std::function<Status(std::string_view action)> start_allowed;
  // Runs `work` on a thread the manager owns; shutdown joins it after the
  // servers have stopped, so no background work of a server outlives the
  // manager it refers to.
  std::function<void(std::string name, std::function<void()> work)> run_in_background;
};

// Builds the server over the manager; called once, during construction.
using ManagedServerFactory =
    std::function<std::unique_ptr<ManagedServer>(DownloadManager&, ManagerHooks)>;

}  // namespace qorv::manager
