/*
 * Gives the manager's options two server factories and asks a manager about one server; nothing is
 * built or started here.
 */
#include "app/remote_servers.h"

#include "remote/aria2_manager_backend.h"
#include "remote/ext_manager_backend.h"

namespace qorv::app {

void InstallRemoteServers(manager::DownloadManagerOptions& options, remote::ExtensionAPIServer** extension) {
  options.aria2_server_factory = remote::NewAria2RPCServer;
  // `extension` is only passed on, so its target must still exist when the manager builds the
  // server.
  options.extension_server_factory = remote::ExtensionAPIServerFactory(extension);
}

bool Aria2ServerRunning(const manager::DownloadManager& mgr) {
  return mgr.ServerRunning(manager::HostedServer::kAria2RPC);
}

}  // namespace qorv::app
