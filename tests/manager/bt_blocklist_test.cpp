#include "manager/bt_blocklist.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "support/temp_dir.h"
#include "torrent/core/error.h"

namespace qorv::manager {
namespace {

namespace ip = boost::asio::ip;

// A clock whose first Now() on the blocked thread waits for Release(): the
// loader reads the clock once, after parsing and with no lock held, which
// is exactly where a concurrent settings save can slip in.
class GateClock : public FakeClock {
 public:
  WallTime Now() const override {
    if (std::this_thread::get_id() == blocked_) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return FakeClock::Now();
  }
  void BlockThread(std::thread::id id) { blocked_ = id; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::thread::id blocked_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  bool released_ = false;
};

class BTBlocklistTest : public ::testing::Test {
 protected:
  BTBlocklistTest() {
    dir_.Write("a.txt", "Lab:10.0.0.0-10.0.0.255\n");
    dir_.Write("b.txt", "192.168.0.0/16\n");
    path_ = dir_.File("a.txt");
  }

  // The configured path, as the settings would give it.
  std::string configured() {
    std::lock_guard lock(path_mu_);
    ++path_reads_;
    if (on_path_read_) on_path_read_(path_reads_);
    return path_;
  }
  void setConfigured(std::string p) {
    std::lock_guard lock(path_mu_);
    path_ = std::move(p);
  }

  qorv::testing::TempDir dir_;
  OperationAdmission admission_;
  std::shared_mutex bt_config_mu_;
  std::shared_ptr<GateClock> clock_ = std::make_shared<GateClock>();
  std::mutex path_mu_;
  std::string path_;
  int path_reads_ = 0;
  std::function<void(int)> on_path_read_;
  BTBlocklistUpkeep upkeep_{{&admission_, &bt_config_mu_, [this] { return configured(); }, clock_}};
};

TEST_F(BTBlocklistTest, MissingFileAtStartBlocksEverythingAndRefusesReadiness) {
  LogCapture log;
  const std::string missing = dir_.File("missing.txt");
  EXPECT_FALSE(upkeep_.Blocklist());
  upkeep_.Initialize(missing);
  EXPECT_TRUE(log.Contains("[Manager] BT IP blocklist 加载失败，将阻止 BT 网络 client 启动: 打开 BT IP blocklist 失败: open " +
                           missing));
  torrent::IPBlocklistStats s = upkeep_.Stats();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Loaded);
  EXPECT_EQ(s.ConfiguredPath, missing);
  EXPECT_TRUE(s.LastError.starts_with("打开 BT IP blocklist 失败"));
  EXPECT_TRUE(upkeep_.Blocklist()->Lookup(ip::make_address("8.8.8.8")).has_value());
  EXPECT_EQ(upkeep_.Blocklist()->ReadyFor(missing).error().Message(),
            "BT IP blocklist 加载失败: " + s.LastError);
}

TEST_F(BTBlocklistTest, PrepareReadsOnlyWhatTheInstalledListDoesNotServe) {
  EXPECT_EQ(upkeep_.Prepare(path_).error().Message(), "BT IP blocklist 未初始化");
  upkeep_.Initialize(path_);
  ASSERT_TRUE(upkeep_.Stats().Loaded);

  // Same path, loaded fine: the file is not read again (it is broken now).
  dir_.Write("a.txt", "garbage\n");
  auto same = upkeep_.Prepare(" " + path_ + " ");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->has_value());

  // Another path: read now, not installed.
  auto other = upkeep_.Prepare(dir_.File("b.txt"));
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ((*other)->snapshot->RuleCount(), 1u);
  EXPECT_EQ(upkeep_.Stats().ConfiguredPath, path_);
  EXPECT_TRUE(upkeep_.Prepare(dir_.File("nope.txt")).error().Message().starts_with("打开 BT IP blocklist 失败"));

  // A path whose load failed is read again on the next save, even unchanged.
  upkeep_.Blocklist()->SetUnavailable(path_, Error::New("earlier failure"));
  dir_.Write("a.txt", "1.2.3.4\n");
  auto again = upkeep_.Prepare(path_);
  ASSERT_TRUE(again && again->has_value());
  // The empty path of an unconfigured list is served by an off list.
  upkeep_.Blocklist()->Replace(*torrent::PrepareIPBlocklist(""));
  EXPECT_FALSE(upkeep_.Prepare("")->has_value());
}

TEST_F(BTBlocklistTest, ReloadInstallsTheFileAgainOrKeepsTheOldRules) {
  upkeep_.Initialize(path_);
  upkeep_.Blocklist()->Lookup(ip::make_address("10.0.0.1"));
  dir_.Write("a.txt", "10.0.0.0/16\n10.2.0.0/16\n");
  BlocklistReloadResult ok = upkeep_.Reload();
  ASSERT_FALSE(ok.error) << ok.error.Message();
  EXPECT_EQ(ok.stats.RuleCount, 2);
  EXPECT_EQ(ok.stats.HitCount, 0u);

  dir_.Write("a.txt", "10.0.0.0/16\nnot a rule\n");
  BlocklistReloadResult bad = upkeep_.Reload();
  ASSERT_TRUE(bad.error);
  const torrent::CodedError* coded = torrent::CodedErrorOf(bad.error);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, torrent::kErrIPBlocklist);
  EXPECT_EQ(coded->operation, "reload_ip_blocklist");
  EXPECT_EQ(coded->path, path_);
  EXPECT_EQ(coded->cause.Message(), "解析 BT IP blocklist 第 2 行失败: 仅支持 CIDR、单 IP 或 start-end 范围");
  EXPECT_EQ(bad.stats.RuleCount, 2);  // the previous rules are still the ones in force
  EXPECT_TRUE(upkeep_.Blocklist()->Lookup(ip::make_address("10.2.3.4")).has_value());

  // An empty configured path switches the list off.
  setConfigured("  ");
  BlocklistReloadResult off = upkeep_.Reload();
  EXPECT_FALSE(off.error);
  EXPECT_FALSE(off.stats.Enabled);
  EXPECT_TRUE(upkeep_.Blocklist()->ReadyFor(""));
}

TEST_F(BTBlocklistTest, PathChangedWhileReloadParsesInstallsNothing) {
  const std::string a = path_;
  upkeep_.Initialize(a);
  const std::string b = dir_.File("b.txt");
  std::thread save;
  // Right after the reload has read the path (and released the read lock),
  // a settings save takes the write lock, switches the path to b.txt and
  // installs b's list; the reload's parse waits inside its clock read until
  // the save is done.
  on_path_read_ = [&](int n) {
    if (n != 1) return;
    save = std::thread([&] {
      {
        std::unique_lock lock(bt_config_mu_);
        setConfigured(b);
        upkeep_.Blocklist()->Replace(*torrent::PrepareIPBlocklist(b));
      }
      clock_->Release();
    });
  };
  clock_->BlockThread(std::this_thread::get_id());
  BlocklistReloadResult r = upkeep_.Reload();
  save.join();
  ASSERT_TRUE(r.error);
  const torrent::CodedError* coded = torrent::CodedErrorOf(r.error);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, torrent::kErrIPBlocklist);
  EXPECT_EQ(coded->operation, "reload_ip_blocklist");
  EXPECT_EQ(coded->path, a);  // the path the reload read
  EXPECT_EQ(coded->cause.Message(), "加载期间 BT IP blocklist 路径已变化，请重试");
  EXPECT_EQ(r.stats.ConfiguredPath, b);  // the save's list stays installed
  EXPECT_TRUE(upkeep_.Blocklist()->ReadyFor(b));
}

TEST_F(BTBlocklistTest, ReloadAfterShutdownBeganIsRefused) {
  upkeep_.Initialize(path_);
  admission_.CloseAndWait();
  BlocklistReloadResult r = upkeep_.Reload();
  const torrent::CodedError* coded = torrent::CodedErrorOf(r.error);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, torrent::kErrIPBlocklist);
  EXPECT_EQ(coded->operation, "reload_ip_blocklist");
  EXPECT_EQ(coded->path, "");
  EXPECT_EQ(coded->cause.Message(), "应用正在退出或重置，无法重新加载 BT IP blocklist");
  EXPECT_EQ(r.stats.RuleCount, 1);
  EXPECT_EQ(path_reads_, 0);
}

TEST_F(BTBlocklistTest, StatisticsRecordsBeforeAndAfterTheirObjectsExist) {
  EXPECT_EQ(torrent::ToJson(upkeep_.Stats()).dump(),
            R"({"enabled":false,"loaded":false,"rule_count":0,"hit_count":0,"source_size":0,)"
            R"("last_error":"BT IP blocklist 未初始化"})");
  upkeep_.Initialize(path_);
  EXPECT_EQ(torrent::ToJson(upkeep_.Stats()).dump(),
            fmt::format(R"({{"enabled":true,"loaded":true,"configured_path":"{}","rule_count":1,"hit_count":0,)"
                        R"("source_size":24,"loaded_at":"2023-11-14T22:13:20Z"}})",
                        path_));

  EXPECT_EQ(torrent::ToJson(BTPeerFilterStats(nullptr)).dump(),
            R"({"enabled":false,"peer_id_rule_count":0,"client_name_rule_count":0,"ip_rule_count":0,)"
            R"("active_connection_count":0,"peer_id_hit_count":0,"client_name_hit_count":0,"ip_hit_count":0,)"
            R"("hit_count":0,"warning":""})");
  torrent::PeerFilter filter({"-XL"}, {}, {"10.0.0.1", "10.0.0.1"});
  torrent::PeerFilterStats f = BTPeerFilterStats(&filter);
  EXPECT_TRUE(f.Enabled);
  EXPECT_EQ(f.PeerIDRuleCount, 1);
  EXPECT_EQ(f.IPRuleCount, 1);
  EXPECT_EQ(f.Warning, torrent::kPeerFilterWarning);
}

TEST_F(BTBlocklistTest, ReadersAreNeverHeldUpByAReload) {
  upkeep_.Initialize(path_);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> inconsistent{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Every list this reader sees is one whole file: one /24 range.
      torrent::IPBlocklistStats s = upkeep_.Stats();
      if (!s.Loaded || s.RuleCount != 1) ++inconsistent;
      upkeep_.Blocklist()->Lookup(ip::make_address("10.0.0.1"));
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) {
    dir_.Write("a.txt", fmt::format("10.0.{}.0/24\n", i));
    ASSERT_FALSE(upkeep_.Reload().error);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace qorv::manager
