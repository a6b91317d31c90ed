#include "manager/hosted_servers.h"

#include <gtest/gtest.h>

#include "manager/download_manager.h"
#include "manager_test_peer.h"
#include "support/offline_settings.h"
#include "support/temp_dir.h"

namespace qorv::manager {
namespace {

// A server that records what the manager asks of it.
class HostedRecordingServer final : public ManagedServer {
 public:
  Status Start(int64_t port) override {
    started_port = port;
    running = true;
    return Ok();
  }
  Status Stop() override {
    running = false;
    return Ok();
  }
  bool IsRunning() const override { return running; }

  int64_t started_port = -1;
  bool running = false;
};

struct HostedServerCase {
  const char* name;
  HostedServer which;
  int64_t want_port;         // the settings' port of that server
  const char* missing_text;  // the start's failure without a factory
};
const HostedServerCase kHostedServerCases[] = {
    {"aria2", HostedServer::kAria2RPC, 16800, "RPC 服务未初始化"},
    {"extension", HostedServer::kExtensionAPI, 16801, "Extension API 服务未初始化"},
};

std::unique_ptr<DownloadManager> buildWithRecordingServers(const qorv::testing::TempDir& dir,
                                                           HostedRecordingServer** aria2,
                                                           HostedRecordingServer** extension) {
  qorv::testing::KeepTrackerListsOffline(dir.path());
  DownloadManagerOptions o;
  o.headless = true;
  o.data_dir = dir.path();
  auto keep = [](HostedRecordingServer** out) -> ManagedServerFactory {
    if (out == nullptr) return nullptr;
    return [out](DownloadManager&, ManagerHooks) {
      auto server = std::make_unique<HostedRecordingServer>();
      *out = server.get();
      return server;
    };
  };
  o.aria2_server_factory = keep(aria2);
  o.extension_server_factory = keep(extension);
  auto m = DownloadManager::Create(o);
  auto s = std::make_unique<config::AppSettings>(m->GetSettings());
  s->Aria2RPCPort = 16800;
  s->ExtensionAPIPort = 16801;
  EXPECT_TRUE(DownloadManagerTestPeer(*m).Settings().Update(std::move(s)));
  return m;
}

TEST(HostedServersTest, EachServerStartsOnItsOwnPortStopsAndReportsItsState) {
  for (const auto& c : kHostedServerCases) {
    SCOPED_TRACE(c.name);
    qorv::testing::TempDir dir;
    HostedRecordingServer* aria2 = nullptr;
    HostedRecordingServer* extension = nullptr;
    auto m = buildWithRecordingServers(dir, &aria2, &extension);
    ASSERT_NE(aria2, nullptr);
    ASSERT_NE(extension, nullptr);
    HostedRecordingServer* asked = c.which == HostedServer::kAria2RPC ? aria2 : extension;
    HostedRecordingServer* other = asked == aria2 ? extension : aria2;

    EXPECT_FALSE(m->ServerRunning(c.which));
    ASSERT_TRUE(m->StartServer(c.which));
    EXPECT_EQ(asked->started_port, c.want_port);
    EXPECT_TRUE(m->ServerRunning(c.which));
    EXPECT_FALSE(other->running);
    ASSERT_TRUE(m->StopServer(c.which));
    EXPECT_FALSE(m->ServerRunning(c.which));
    EXPECT_TRUE(m->Shutdown());
  }
}

TEST(HostedServersTest, AServerNeverBuiltFailsToStartAndStopsWithoutError) {
  for (const auto& c : kHostedServerCases) {
    SCOPED_TRACE(c.name);
    qorv::testing::TempDir dir;
    auto m = buildWithRecordingServers(dir, nullptr, nullptr);
    auto st = m->StartServer(c.which);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.missing_text);
    EXPECT_TRUE(m->StopServer(c.which));
    EXPECT_FALSE(m->ServerRunning(c.which));
  }
}

}  // namespace
}  // namespace qorv::manager
