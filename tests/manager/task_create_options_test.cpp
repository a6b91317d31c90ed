#include "manager/task_create_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/file_util.h"
#include "manager/task_registry.h"
#include "support/temp_dir.h"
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

// What a creation does under the registry's lock: NumberedNames chooses
// the path, and the plain rule (every number from 1, against the tasks and
// the files) says what it must be.
struct Creator {
  explicit Creator(TaskRegistry& r) : reg(r) {}

  TaskRegistry& reg;
  std::function<bool(const std::string&)> on_disk = [](const std::string&) { return false; };
  FakeClock clock;
  int by_task_checks = 0;  // of the last creation

  TaskPtr create(const std::string& wanted, std::string* rule_says = nullptr) {
    return reg.InsertNew([&](const TaskRegistry::PathTaken& taken, TaskRegistry::NameNumbers& numbers) {
      if (rule_says != nullptr) {
        *rule_says = ensureUniquePathWith(wanted, [&](const std::string& p) { return taken(p) || on_disk(p); }, clock);
      }
      by_task_checks = 0;
      auto counted = [&](const std::string& p) {
        ++by_task_checks;
        return taken(p);
      };
      return taskAt(reg.NewID(), numbers.Choose(wanted, counted, on_disk, clock));
    });
  }
};

TEST(TaskCreateOptions, NumberedNamesStartAfterTheLastAndFreedOnesComeBack) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  Creator c(reg);
  std::vector<TaskPtr> made;
  for (int i = 0; i < 5; ++i) made.push_back(c.create("/d/one.bin"));
  EXPECT_EQ(made[4]->Path, "/d/one (4).bin");
  // Every later one starts where the last stopped: the name itself, then
  // "one (5).bin", not five numbers before it; whatever the letter case.
  made.push_back(c.create("/d/ONE.bin"));
  EXPECT_EQ(made.back()->Path, "/d/ONE (5).bin");
  EXPECT_EQ(c.by_task_checks, 2);

  struct Case {
    const char* removed;  // the path of a task removed first; "" for none
    const char* wanted;
    const char* want;
  } cases[] = {
      {"/d/one (2).bin", "/d/one.bin", "/d/one (2).bin"},  // a freed number is given again
      {"/d/one (3).bin", "/d/ONE.BIN", "/d/ONE (3).BIN"},  // whatever the letter case
      {"", "/d/one.bin", "/d/one (6).bin"},
      {"/d/one.bin", "/d/one.bin", "/d/one.bin"},          // the name itself always comes first
      {"/d/one (x).bin", "/d/one.bin", "/d/one (7).bin"},  // not a numbered name: no effect
      {"/d/one (04).bin", "/d/one.bin", "/d/one (8).bin"},  // nor one with a leading zero
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.want);
    if (*cs.removed) {
      auto held = std::find_if(made.begin(), made.end(), [&](const TaskPtr& t) { return t->Path == cs.removed; });
      if (held == made.end()) {
        made.push_back(taskAt(reg.NewID(), cs.removed));
        reg.Put(made.back());
        held = std::prev(made.end());
      }
      ASSERT_NE(reg.Remove((*held)->ID), nullptr);
      made.erase(held);
    }
    std::string rule;
    made.push_back(c.create(cs.wanted, &rule));
    EXPECT_EQ(made.back()->Path, cs.want);
    EXPECT_EQ(rule, cs.want);
  }
}

// Files in the folder take numbers too, and one that goes away frees its
// number at once, as the plain rule finds it; a run of tasks' numbers is
// still skipped in one step.
TEST(TaskCreateOptions, NumberedNamesSeeFilesComeAndGo) {
  qorv::testing::TempDir dir;
  const std::string wanted = dir.File("one.bin");
  TaskRegistry reg(std::make_shared<FakeClock>());
  Creator c(reg);
  c.on_disk = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto expect_rule = [&](const char* want) {
    std::string rule;
    TaskPtr t = c.create(wanted, &rule);
    EXPECT_EQ(BaseName(t->Path), want);
    EXPECT_EQ(t->Path, rule);
    return t;
  };
  dir.Write("one.bin", "");
  dir.Write("one (2).bin", "");
  dir.Write("one (3).bin", "");
  expect_rule("one (1).bin");
  expect_rule("one (4).bin");  // past the two files
  ASSERT_EQ(::unlink(dir.File("one (3).bin").c_str()), 0);
  expect_rule("one (3).bin");  // the file that went away
  expect_rule("one (5).bin");
  for (int i = 6; i < 50; ++i) expect_rule(fmt::format("one ({}).bin", i).c_str());
  // The one file left is looked at again; the tasks' numbers are not.
  EXPECT_EQ(c.by_task_checks, 3);  // the name, number 2 (still a file), number 49
  ASSERT_EQ(::unlink(dir.File("one (2).bin").c_str()), 0);
  expect_rule("one (2).bin");
  // A file under another letter case holds only its own spelling; a task
  // holds every spelling.
  dir.Write("ONE.bin", "");
  dir.Write("ONE (50).bin", "");
  std::string rule;
  TaskPtr upper = c.create(dir.File("ONE.bin"), &rule);
  EXPECT_EQ(BaseName(upper->Path), "ONE (51).bin");
  EXPECT_EQ(upper->Path, rule);
  expect_rule("one (50).bin");
  expect_rule("one (52).bin");
}

// A long random run of creations, removals and files appearing and going:
// every path chosen is the plain rule's.
TEST(TaskCreateOptions, NumberedNamesAlwaysGiveWhatThePlainRuleGives) {
  qorv::testing::TempDir dir;
  TaskRegistry reg(std::make_shared<FakeClock>());
  Creator c(reg);
  std::set<std::string> files;  // of the folder, by exact name
  c.on_disk = [&](const std::string& p) { return files.contains(p); };
  const std::vector<std::string> wanted = {dir.File("a.bin"), dir.File("A.BIN"), dir.File("README"),
                                           dir.File("a (1).bin"), dir.File("x.tar.gz")};
  std::vector<TaskPtr> held;
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const size_t what = pick(10);
    if (what < 6 || held.empty()) {
      std::string rule;
      held.push_back(c.create(wanted[pick(wanted.size())], &rule));
      ASSERT_EQ(held.back()->Path, rule);
    } else if (what < 8) {
      const size_t i = pick(held.size());
      ASSERT_NE(reg.Remove(held[i]->ID), nullptr);
      // Half of the removed tasks leave their file behind.
      if (pick(2) == 0) files.insert(held[i]->Path);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (what == 8) {
      files.insert(NumberedPath(wanted[pick(wanted.size())]).At(1 + static_cast<int>(pick(40))));
    } else if (!files.empty()) {
      files.erase(std::next(files.begin(), static_cast<std::ptrdiff_t>(pick(files.size()))));
    }
  }
  EXPECT_GT(held.size(), 100u);
}

// Past 9998 numbers the clock names the file, as the rule says; a number
// freed below that is given again.
TEST(TaskCreateOptions, NumberedNamesEndInTheClocksNameAndComeBackWhenFreed) {
  TaskRegistry reg(std::make_shared<FakeClock>());
  Creator c(reg);
  std::vector<TaskPtr> made;
  for (int i = 0; i <= NumberedPath::kMaxNumber; ++i) made.push_back(c.create("/d/one.bin"));
  EXPECT_EQ(made.back()->Path, "/d/one (9998).bin");
  std::string rule;
  TaskPtr late = c.create("/d/one.bin", &rule);
  EXPECT_EQ(late->Path, rule);
  EXPECT_EQ(late->Path, NumberedPath("/d/one.bin").Fallback(c.clock));
  EXPECT_EQ(c.by_task_checks, 1);
  ASSERT_NE(reg.Remove(made[700]->ID), nullptr);
  EXPECT_EQ(c.create("/d/one.bin", &rule)->Path, "/d/one (700).bin");
  EXPECT_EQ(rule, "/d/one (700).bin");
}

}  // namespace
}  // namespace qorv::manager
