#pragma once
// HostedServers: the remote-control servers the manager hosts (the aria2
// JSON-RPC server and the browser-extension API) and the background work
// they run on the manager (the start of a task added with auto-start). Owns
// the servers, built once by the application's factories, and the threads
// of that background work. Task events reach the extension API's stream
// through Events().
//
// Order: Build and Start run during construction, after the stored tasks
// are loaded, so a server's first answer already sees every task; Stop
// runs at shutdown: the servers stop taking requests, then the background
// work is joined.
//
// Lock: none; the servers are set during construction and thread-safe
// themselves. Threads: Build, StartEnabled and Stop from the construction
// and shutdown code; the run_in_background hook from the servers' request
// threads; StartServer, StopServer and ServerRunning from any thread (the
// UI's switches).

#include <memory>
#include <string>
#include <vector>

#include "config/app_settings.h"
#include "manager/managed_server.h"
#include "base/thread_set.h"

namespace qorv::manager {

class HostedServers {
 public:
  HostedServers(ManagedServerFactory aria2_factory, ManagedServerFactory extension_factory)
      : aria2_factory_(std::move(aria2_factory)), extension_factory_(std::move(extension_factory)) {}
  ~HostedServers() { threads_.JoinAll(); }
  HostedServers(const HostedServers&) = delete;
  HostedServers& operator=(const HostedServers&) = delete;

  // Builds the servers; `hooks.run_in_background` is filled in here.
  void Build(DownloadManager& manager, ManagerHooks hooks);
  // Starts the servers the settings enable; a failed start is logged.
  void StartEnabled(const config::AppSettings& settings);
  // Stops the servers (each failure appended to `errs`) and joins the
  // background work they started.
  void Stop(std::vector<Error>& errs);

  // One server started on the port `settings` give it, stopped, or asked
  // whether it listens. One that was not built (no factory) fails to
  // start, stops without error and never runs.
  Status StartServer(HostedServer which, const config::AppSettings& settings);
  Status StopServer(HostedServer which);
  bool ServerRunning(HostedServer which) const;
  // The extension API's event stream; null without one.
  TaskEventStream* Events() const { return events_; }

 private:
  ManagedServer* server(HostedServer which) const;

  const ManagedServerFactory aria2_factory_;
  const ManagedServerFactory extension_factory_;
  std::unique_ptr<ManagedServer> aria2_;      // set once by Build
  std::unique_ptr<ManagedServer> extension_;  // set once by Build
  TaskEventStream* events_ = nullptr;         // set once by Build; owned by extension_
  ThreadSet threads_;                     // the servers' background work
};

}  // namespace qorv::manager
