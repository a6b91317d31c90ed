#pragma once
// The extension API over the DownloadManager: the backend that turns the
// server's calls into the manager's operations. The manager must outlive
// the backend and the server; it owns the server (built through
// NewExtensionAPIServer or ExtensionAPIServerFactory, the factories the
// application installs in DownloadManagerOptions::extension_server_factory).
// Thread-safe as the manager is.

#include <memory>

#include "manager/managed_server.h"
#include "remote/ext_backend.h"

namespace qorv::remote {

class ExtensionAPIServer;

std::shared_ptr<ExtBackend> NewDownloadManagerExtBackend(manager::DownloadManager& manager,
                                                         manager::ManagerHooks hooks);

// NewExtensionAPIServer that also puts the server it builds in `*built`
// (when not null), for a caller that sets up more of it than the manager
// does (the desktop's folder picker, tests). The server is the manager's:
// the pointer is good until the manager is destroyed.
manager::ManagedServerFactory ExtensionAPIServerFactory(ExtensionAPIServer** built);

}  // namespace qorv::remote
