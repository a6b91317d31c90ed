#pragma once
// The aria2 server over the DownloadManager: the backend that turns the
// server's calls into the manager's operations, and the factory the
// application installs in DownloadManagerOptions::aria2_server_factory so
// that the manager builds its one server during its construction.
//
// What the server needs of the manager's internals (its settings store to
// read, its UI emitter, its window-activation hook and its admission gate)
// the manager hands in as ManagerHooks when it builds the server. Everything else goes through the manager's
// public operations. The manager must outlive the backend and the server;
// it owns the server. Thread-safe as the manager is.

#include <memory>

#include "manager/managed_server.h"
#include "remote/aria2_backend.h"

namespace qorv::remote {

std::shared_ptr<Aria2Backend> NewDownloadManagerAria2Backend(manager::DownloadManager& manager,
                                                             manager::ManagerHooks hooks);

// A stopped Aria2RPCServer over the manager (a ManagedServerFactory).
std::unique_ptr<manager::ManagedServer> NewAria2RPCServer(manager::DownloadManager& manager,
                                                          manager::ManagerHooks hooks);

}  // namespace qorv::remote
