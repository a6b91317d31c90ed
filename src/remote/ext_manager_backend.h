#pragma once
// The extension API over the DownloadManager: the backend that turns the
// server's calls into the manager's operations. The manager must outlive
// the backend and the server; it owns the server (built through
// NewExtensionAPIServer, the factory the application installs in
// DownloadManagerOptions::extension_server_factory). Thread-safe as the
// manager is.

#include <memory>

#include "manager/managed_server.h"
#include "remote/ext_backend.h"

namespace qorv::remote {

std::shared_ptr<ExtBackend> NewDownloadManagerExtBackend(manager::DownloadManager& manager,
                                                         manager::ManagerHooks hooks);

}  // namespace qorv::remote
