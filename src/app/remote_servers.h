#pragma once
// Ties the remote-control servers to the download task manager: the
// manager builds and starts them at their fixed step of its construction
// through the factory installed here, and stops them at shutdown.

#include "manager/download_manager.h"

namespace qorv::app {

// Installs the aria2 JSON-RPC server and browser-extension API factories
// into the manager's options; the manager starts each that the settings
// enable and stops both at shutdown.
void InstallRemoteServers(manager::DownloadManagerOptions& options);

// True when the manager has an aria2 server and it is listening.
bool Aria2ServerRunning(const manager::DownloadManager& mgr);

}  // namespace qorv::app
