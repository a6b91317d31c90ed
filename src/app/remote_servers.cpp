#include "app/remote_servers.h"

#include "remote/aria2_manager_backend.h"
#include "remote/ext_api_server.h"

namespace qorv::app {

void InstallRemoteServers(manager::DownloadManagerOptions& options) {
  options.aria2_server_factory = remote::NewAria2RPCServer;
  options.extension_server_factory = remote::NewExtensionAPIServer;
}

bool Aria2ServerRunning(const manager::DownloadManager& mgr) {
  const auto* server = mgr.GetRPCServer();
  return server && server->IsRunning();
}

}  // namespace qorv::app
