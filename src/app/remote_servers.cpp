#include "app/remote_servers.h"

#include "base/logger.h"
#include "remote/aria2_manager_backend.h"
#include "remote/aria2_rpc_server.h"

namespace qorv::app {

namespace {

// The aria2 server as the manager holds it.
class Aria2Server : public manager::ManagedServer {
 public:
  explicit Aria2Server(std::unique_ptr<remote::Aria2RPCServer> server) : server_(std::move(server)) {}
  Status Start(int64_t port) override { return server_->Start(static_cast<int>(port)); }
  Status Stop() override { return server_->Stop(); }
  bool IsRunning() const override { return server_->IsRunning(); }

 private:
  std::unique_ptr<remote::Aria2RPCServer> server_;
};

}  // namespace

void InstallRemoteServers(manager::DownloadManagerOptions& options) {
  options.aria2_server_factory = [](manager::DownloadManager& mgr,
                                    manager::ManagerHooks hooks) -> std::unique_ptr<manager::ManagedServer> {
    remote::Aria2ManagerHooks aria2_hooks;
    aria2_hooks.emit_event = std::move(hooks.emit_event);
    aria2_hooks.activate_window = std::move(hooks.activate_window);
    aria2_hooks.start_allowed = std::move(hooks.start_allowed);
    auto backend = remote::NewDownloadManagerAria2Backend(mgr, std::move(aria2_hooks));
    return std::make_unique<Aria2Server>(std::make_unique<remote::Aria2RPCServer>(std::move(backend)));
  };
}

bool Aria2ServerRunning(const manager::DownloadManager& mgr) {
  const auto* server = mgr.GetRPCServer();
  return server && server->IsRunning();
}

}  // namespace qorv::app
