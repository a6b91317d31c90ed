#include "manager/task_create_options.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "manager/task_registry.h"
#include "test_tasks.h"

namespace qorv::manager {
namespace {

using config::DownloadConfig;
using config::ProxyType;

config::AppSettings settings() {
  config::AppSettings s;
  s.TLSFingerprint = " Safari ";
  s.DiskCacheSize = 5000;  // MiB, above the cap
  s.DefaultHedgedRequest = false;
  s.DefaultUserAgent = "";
  return s;
}

TEST(TaskCreateOptions, NoRequestGivesDefaultsWithSettingsFingerprintAndCache) {
  DownloadConfig c = mergeCfgWithSettings(settings(), nullptr);
  DownloadConfig want = testing::DocumentedDefaultConfig();
  want.TLSFingerprint = "safari";
  want.DiskCacheSize = 4096LL * 1048576;
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.UserAgent, "Ondrel Download Manager/1.0");
  EXPECT_TRUE(c.HedgedRequestEnabled);  // the built-in default, not the settings'
}

TEST(TaskCreateOptions, MergeTakesOnlyWhatARequestMayChoose) {
  DownloadConfig r;
  r.FileName = "x.bin";
  r.URL = "http://ignored/";
  r.Referer = "http://ref/";
  r.Cookie = "k=v";
  r.Headers = {{"X-A", "1"}};
  r.TLSFingerprint = "firefox";
  r.ConnectionTimeout = std::chrono::seconds(1);
  r.ReadTimeout = std::chrono::seconds(2);
  r.BufferSize = 7;
  r.HedgedRequestEnabled = true;
  r.SpeedLimit = -5;
  r.ValidateCertificate = false;
  r.ProxyType = ProxyType::kSOCKS5;
  r.ProxyAddress = "  ";
  r.ProxyPort = 1080;
  r.FTPPassiveMode = false;
  r.FTPUsername = "u";
  config::AppSettings s = settings();
  s.DefaultUserAgent = "SettingsAgent/2";
  DownloadConfig c = mergeCfgWithSettings(s, &r);
  EXPECT_EQ(c.FileName, "x.bin");
  EXPECT_EQ(c.URL, "");
  EXPECT_EQ(c.UserAgent, "SettingsAgent/2");
  EXPECT_EQ(c.Referer, "http://ref/");
  EXPECT_EQ(c.Cookie, "k=v");
  EXPECT_EQ(c.Headers, r.Headers);
  EXPECT_EQ(c.TLSFingerprint, "safari");
  EXPECT_EQ(c.ConnectionTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c.ReadTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.BufferSize, 65536);
  EXPECT_FALSE(c.HedgedRequestEnabled);
  EXPECT_EQ(c.SpeedLimit, 0);
  EXPECT_FALSE(c.ValidateCertificate);
  EXPECT_EQ(c.NetworkProtocol, "auto");
  EXPECT_EQ(c.ProxyType, ProxyType::kSOCKS5);
  EXPECT_EQ(c.ProxyAddress, "127.0.0.1");
  EXPECT_EQ(c.ProxyPort, 1080);
  EXPECT_TRUE(c.FTPPassiveMode);  // forced by the proxy
  EXPECT_EQ(c.FTPUsername, "u");

  // The probe before a task keeps passive mode as asked.
  DownloadConfig p = probeCfgWithSettings(s, &r);
  EXPECT_FALSE(p.FTPPassiveMode);
  EXPECT_EQ(p.ProxyAddress, "127.0.0.1");
  EXPECT_EQ(p.ThreadCount, 8);
  EXPECT_TRUE(p.HedgedRequestEnabled);
  EXPECT_EQ(p.FileName, "");
  EXPECT_EQ(p.Headers, r.Headers);

  // Without a proxy none of its fields are kept.
  r.ProxyType = ProxyType::kNone;
  r.ProxyAddress = "10.0.0.1";
  DownloadConfig direct = mergeCfgWithSettings(s, &r);
  EXPECT_EQ(direct.ProxyAddress, "");
  EXPECT_EQ(direct.ProxyPort, 0);
  EXPECT_FALSE(direct.FTPPassiveMode);
}

TEST(TaskCreateOptions, ThreadCountAndUserAgentRules) {
  LogCapture logs;
  struct Case {
    int64_t requested, want;
  } cases[] = {{100, 64}, {64, 64}, {3, 3}, {0, 8}, {-2, 8}};
  for (const auto& c : cases) {
    DownloadConfig r;
    r.ThreadCount = c.requested;
    EXPECT_EQ(mergeCfgWithSettings(settings(), &r).ThreadCount, c.want) << c.requested;
  }
  EXPECT_TRUE(logs.Contains("[Manager] 下载线程数已钳制: 100 -> 64"));

  config::AppSettings s = settings();
  EXPECT_EQ(effectiveUserAgent(true, "A", s), "");
  EXPECT_EQ(effectiveUserAgent(false, "A", s), "A");
  EXPECT_EQ(effectiveUserAgent(false, "", s), kBrowserUserAgent);
  s.DefaultUserAgent = "S";
  EXPECT_EQ(effectiveUserAgent(false, "", s), "S");
}

TEST(TaskCreateOptions, FileNamesStayInsideTheFolder) {
  struct Case {
    std::string name, plain;
  } cases[] = {{"a/b.zip", "b.zip"}, {"../../x", "x"}, {"/etc/passwd", "passwd"}, {"..", ""},
               {".", ""},            {"dir/", ""},     {"", ""},                 {"名字.txt", "名字.txt"}};
  for (const auto& c : cases) EXPECT_EQ(plainFileName(c.name), c.plain) << c.name;
  EXPECT_EQ(safeMetadataFileName("../"), "download");

  downloader::FileMetadata m;
  m.FileName = "probed.bin";
  applyRequestedFileName("..", &m);
  EXPECT_EQ(m.FileName, "probed.bin");
  applyRequestedFileName("sub/wanted.bin", &m);
  EXPECT_EQ(m.FileName, "wanted.bin");
}

TEST(TaskCreateOptions, ThreadCountDecision) {
  struct Case {
    std::string name;
    int preferred;
    int64_t option;
    std::string encoding;
    int64_t length;
    bool resumable;
    int want_preferred;
    int64_t want_option;
  } cases[] = {
      {"resumable sized", 0, 6, "", 100, true, 6, 6},
      {"gzip keeps the wish", 5, 5, " GZIP ", 100, true, 5, 1},
      {"deflate in a list", 5, 5, "br, deflate", 100, true, 5, 1},
      {"not resumable", 4, 4, "", 100, false, 4, 1},
      {"unsized", 4, 4, "", 0, true, 4, 1},
      {"preferred wins and is capped", 80, 3, "", 100, true, 64, 64},
      {"nothing asked", 0, 0, "", 100, true, 8, 8},
  };
  for (const auto& c : cases) {
    downloader::DownloadTask t;
    t.PreferredThreadCount = c.preferred;
    t.Config = std::make_unique<DownloadConfig>();
    t.Config->ThreadCount = c.option;
    downloader::FileMetadata m;
    m.ContentEncoding = c.encoding;
    m.ContentLength = c.length;
    m.Resumable = c.resumable;
    applyProbeThreadCountDecisionLocked(t, &m);
    EXPECT_EQ(t.PreferredThreadCount, c.want_preferred) << c.name;
    EXPECT_EQ(t.Config->ThreadCount, c.want_option) << c.name;
  }
  downloader::DownloadTask no_probe;
  no_probe.Config = std::make_unique<DownloadConfig>(config::DefaultConfig());
  applyProbeThreadCountDecisionLocked(no_probe, nullptr);
  EXPECT_EQ(no_probe.Config->ThreadCount, 1);
  downloader::DownloadTask no_config;
  applyProbeThreadCountDecisionLocked(no_config, nullptr);
  EXPECT_EQ(no_config.PreferredThreadCount, 0);
}

TEST(TaskCreateOptions, UniquePathNumbering) {
  FakeClock clock;
  struct Case {
    std::string path, want;
  } cases[] = {{"/x/movie.mp4", "/x/movie (1).mp4"},
               {"/x/archive.tar.gz", "/x/archive.tar (1).gz"},
               {"/x/README", "/x/README (1)"},
               {"/x/.hidden", "/x/.hidden (1)"}};
  for (const auto& c : cases) {
    std::set<std::string> taken = {c.path};
    auto is_taken = [&](const std::string& p) { return taken.contains(p); };
    EXPECT_EQ(ensureUniquePathWith(c.path, is_taken, clock), c.want);
    taken.insert(c.want);
    EXPECT_NE(ensureUniquePathWith(c.path, is_taken, clock), c.want);
  }
  auto free_path = [](const std::string&) { return false; };
  EXPECT_EQ(ensureUniquePathWith("/x/a.bin", free_path, clock), "/x/a.bin");

  // Every numbered name taken: the clock's nanoseconds, unchecked.
  auto all_taken = [](const std::string&) { return true; };
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(ensureUniquePathWith("/x/a.bin", all_taken, clock), fmt::format("/x/a_{}.bin", nanos));
}

TEST(TaskCreateOptions, RedirectCookies) {
  EXPECT_EQ(joinRedirectCookies("k=v", "a=1; b=2"), "k=v; a=1; b=2");
  EXPECT_EQ(joinRedirectCookies("", "a=1"), "a=1");
  EXPECT_EQ(joinRedirectCookies("k=v", ""), "k=v");
}

using downloader::TaskPtr;

TaskPtr taskAt(const std::string& id, const std::string& path) {
  return testing::MakeTask(id, downloader::TaskStatus::kPaused, 1000, 1, 0, path);
}

// The numbered names of many tasks of one name, as a creation finds them
// under the task registry's lock.
TEST(TaskCreateOptions, NumberedNamesStartAfterTheLastAndFreedOnesComeBack) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  // What a creation does: take the first free number from the hint on.
  auto create = [&](const std::string& wanted) {
    TaskPtr made = reg.InsertNew([&](const TaskRegistry::PathTaken& taken, TaskRegistry::NameNumbers& numbers) {
      int used = 0;
      const std::string path = ensureUniquePathWith(wanted, taken, FakeClock(), numbers.First(wanted), &used);
      if (used > 0) numbers.Used(wanted, used);
      return taskAt(reg.NewID(), path);
    });
    return made;
  };
  std::vector<TaskPtr> made;
  for (int i = 0; i < 5; ++i) made.push_back(create("/d/one.bin"));
  EXPECT_EQ(made[4]->Path, "/d/one (4).bin");
  // Every later one starts where the last stopped: one check, not five.
  int checks = 0;
  reg.InsertNew([&](const TaskRegistry::PathTaken& taken, TaskRegistry::NameNumbers& numbers) {
    const int first = numbers.First("/d/ONE.bin");  // the case fold's hint
    EXPECT_EQ(first, 5);
    (void)ensureUniquePathWith("/d/one.bin", [&](const std::string& p) { ++checks; return taken(p); },
                               FakeClock(), first);
    return nullptr;
  });
  EXPECT_EQ(checks, 2);  // the name itself, then "one (5).bin"

  struct Case {
    const char* removed;  // the path of a task removed first; "" for none
    const char* wanted;
    const char* want;
  } cases[] = {
      {"/d/one (2).bin", "/d/one.bin", "/d/one (2).bin"},  // a freed number is given again
      {"/d/one (3).bin", "/d/ONE.BIN", "/d/ONE (3).BIN"},  // whatever the letter case
      {"", "/d/one.bin", "/d/one (5).bin"},
      {"/d/one.bin", "/d/one.bin", "/d/one.bin"},          // the name itself always comes first
      {"/d/one (x).bin", "/d/one.bin", "/d/one (6).bin"},  // not a numbered name: no effect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (*c.removed) {
      auto held = std::find_if(made.begin(), made.end(), [&](const TaskPtr& t) { return t->Path == c.removed; });
      if (held == made.end()) {
        made.push_back(taskAt(reg.NewID(), c.removed));
        reg.Put(made.back());
        held = std::prev(made.end());
      }
      ASSERT_NE(reg.Remove((*held)->ID), nullptr);
      made.erase(held);
    }
    made.push_back(create(c.wanted));
    EXPECT_EQ(made.back()->Path, c.want);
  }
}

}  // namespace
}  // namespace qorv::manager
