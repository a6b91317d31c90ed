#pragma once
// Ties the remote-control servers to the download task manager: the
// manager builds and starts them at their fixed step of its construction
// through the factory installed here, and stops them at shutdown.

#include "manager/download_manager.h"

namespace qorv::remote {
class ExtensionAPIServer;
}  // namespace qorv::remote

namespace qorv::app {

// Installs the aria2 JSON-RPC server and browser-extension API factories
// into the manager's options; the manager starts each that the settings
// enable and stops both at shutdown. `extension`, when not null, receives
// the extension API the manager builds (the manager's, good while it
// lives), for the desktop's own set-up of it.
void InstallRemoteServers(manager::DownloadManagerOptions& options,
                          remote::ExtensionAPIServer** extension = nullptr);

// True when the manager has an aria2 server and it is listening.
bool Aria2ServerRunning(const manager::DownloadManager& mgr);

}  // namespace qorv::app
