#pragma once
// ManagedServer: a remote-control server that the download task manager
// builds and starts during its construction and stops at shutdown (the
// aria2 JSON-RPC server). The application installs a factory, so the
// manager does not depend on the servers and the servers see only what
// this header and the manager's public operations offer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::manager {

class DownloadManager;

class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  virtual Status Start(int64_t port) = 0;
  virtual Status Stop() = 0;
  virtual bool IsRunning() const = 0;
};

// What a server needs of the manager's internals. Every hook may be called
// from any thread until the manager has stopped the server.
struct ManagerHooks {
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
