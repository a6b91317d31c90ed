/*
 * Checks the engine's two kinds of refusal: a bad configuration at creation, and calls made after
 * Close. Both come back as coded errors, so the tests compare codes, and for configuration also
 * operation names and messages. The configurations start from one quiet base on a loopback
 * address.
 */
#include "torrent/engine/libtorrent_engine.h"

#include <gtest/gtest.h>

#include "torrent/core/error.h"
#include "torrent/storage/task_fixture.h"

namespace qorv::torrent {
namespace {

// The address differs from those of the download tests, so the sessions do not meet when the tests
// run side by side.
LibtorrentEngineConfig quiet() {
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = "127.0.0.31";
  cfg.NoDHT = true;
  cfg.DisableUTP = true;
  cfg.DisablePortForwarding = true;
  return cfg;
}

TEST(DownloadEngineConfigTest, RefusesBadLimitsBeforeOpeningAnything) {
  struct Case {
    std::string name;
    std::function<void(LibtorrentEngineConfig&)> edit;
    std::string operation;
    std::string cause;
  } cases[] = {
      {"negative download", [](auto& c) { c.MaxDownloadSpeed = -1; }, "configure_download_rate_limit",
       "BT 下载和上传限速不能为负数"},
      {"negative upload", [](auto& c) { c.MaxUploadSpeed = -1; }, "configure_download_rate_limit",
       "BT 下载和上传限速不能为负数"},
      {"nine web seeds", [](auto& c) { c.MaxWebSeedConnectionsPerTask = 9; }, "configure_webseed_connections",
       "WebSeed 每任务连接数必须在 1 到 8 之间"},
      {"bad listen ip", [](auto& c) { c.ListenIP = "localhost"; }, "configure_download_listen_ip",
       "监听 IP 无效: \"localhost\""},
  };
  // Starting from quiet() and editing one field leaves that field as the sole reason for the
  // refusal.
  for (const auto& c : cases) {
    LibtorrentEngineConfig cfg = quiet();
    c.edit(cfg);
    auto e = LibtorrentEngine::New(cfg);
    ASSERT_FALSE(e) << c.name;
    const CodedError* coded = CodedErrorOf(e.error());
    ASSERT_NE(coded, nullptr) << c.name;
    EXPECT_EQ(coded->code, kErrEngine) << c.name;
    EXPECT_EQ(coded->operation, c.operation) << c.name;
    EXPECT_EQ(coded->Message(), c.cause) << c.name;
  }
}

TEST(DownloadEngineConfigTest, ClosedEngineRefusesTasksAndLimits) {
  auto e = LibtorrentEngine::New(quiet());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE((*e)->HasSession());
  EXPECT_NE((*e)->ListenPort(), 0);
  // A limit of 0 is accepted while -1 is refused, so negative values are the error and the session
  // stays usable after one.
  EXPECT_TRUE((*e)->UpdateRateLimits(1 << 20, 0));
  EXPECT_TRUE(HasErrorCode((*e)->UpdateRateLimits(-1, 0).error(), kErrEngine));
  ASSERT_TRUE((*e)->Close());
  ASSERT_TRUE((*e)->Close());
  EXPECT_FALSE((*e)->HasSession());
  // The limits are valid here, so the error can come from the closed state alone.
  EXPECT_TRUE(HasErrorCode((*e)->UpdateRateLimits(0, 0).error(), kErrManagerClosed));
  testing::TaskRig rig(testing::TorrentRecipe{});
  EngineAddResult r = (*e)->AddTask(rig.task(), rig.torrent().metainfo);
  EXPECT_TRUE(HasErrorCode(r.error, kErrManagerClosed)) << r.error.Message();
  EXPECT_FALSE(r.torrent);
  EXPECT_FALSE(r.storage);
}

}  // namespace
}  // namespace qorv::torrent
