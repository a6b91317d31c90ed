#include "config/settings_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "support/temp_dir.h"

namespace qorv::config {
namespace {

constexpr const char* kLoaded = "[Settings] 设置文件加载成功";

// The defaults written compactly: any rewrite by the manager (indented)
// changes the bytes, so "not rewritten" is a byte comparison.
Json completeFile() { return ToJson(DefaultSettings()); }

mode_t fileMode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class SettingsManagerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("qorv_settings.json"); }
  void write(const std::string& text) const { dir_.Write("qorv_settings.json", text); }
  std::string read() const { return dir_.Read("qorv_settings.json"); }
  std::unique_ptr<SettingsManager> open() { return SettingsManager::NewSettingsManagerWithPath(path()); }
  Json readJson() const { return Json::parse(read()); }

  qorv::testing::TempDir dir_;
};

TEST_F(SettingsManagerTest, MissingFileIsCreatedWithDefaults) {
  LogCapture logs;
  auto m = open();
  EXPECT_TRUE(logs.Contains("[Settings] 设置文件不存在，使用默认配置"));
  EXPECT_FALSE(logs.Contains(kLoaded));
  EXPECT_EQ(m->Get(), DefaultSettings());
  EXPECT_EQ(read(), *EncodeSettingsFile(DefaultSettings()));
  EXPECT_EQ(fileMode(path()), 0600u);
  EXPECT_NE(read().back(), '\n');
  EXPECT_EQ(read().substr(0, 23), "{\n  \"default_save_path\"");
}

struct LoadCase {
  const char* name;
  std::function<std::string()> text;
  bool rewritten;
  std::function<void(const AppSettings&)> check;
  std::vector<std::string> logged = {};
};

std::string without(const char* key, std::function<void(Json&)> edit = {}) {
  Json j = completeFile();
  j.erase(key);
  if (edit) edit(j);
  return j.dump();
}

std::string edited(std::function<void(Json&)> edit) {
  Json j = completeFile();
  edit(j);
  return j.dump();
}

TEST_F(SettingsManagerTest, LoadTable) {
  const AppSettings d = DefaultSettings();
  auto isDefaults = [d](const AppSettings& s) { EXPECT_EQ(s, d); };
  std::vector<LoadCase> cases = {
      {"complete file unchanged", [] { return completeFile().dump(); }, false, isDefaults, {kLoaded}},
      {"empty object", [] { return "{}"; }, true, isDefaults, {kLoaded}},
      {"literal null", [] { return "null"; }, true, isDefaults, {kLoaded}},
      {"syntax error", [] { return R"({"default_threads": 12,)"; }, false, isDefaults,
       {"[Settings] 解析设置文件失败: ", kLoaded}},
      {"top level not an object", [] { return "[1, 2]"; }, false, isDefaults,
       {"[Settings] 解析设置文件失败: ", kLoaded}},
      {"empty file", [] { return ""; }, false, isDefaults, {"[Settings] 解析设置文件失败: "}},
      {"wrong-typed field keeps the others",
       [] { return edited([](Json& j) { j["default_threads"] = "many"; j["ui_scale"] = 150; }); },
       false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.DefaultThreads, 8);
         EXPECT_EQ(s.UIScale, 150);
       },
       {"[Settings] 解析设置文件失败: ", kLoaded}},
      {"missing launch_at_login", [] { return without("launch_at_login", [](Json& j) {
         j["default_threads"] = 12; j["aria2_rpc_token"] = "tok"; }); },
       true,
       [](const AppSettings& s) {
         EXPECT_FALSE(s.LaunchAtLogin);
         EXPECT_EQ(s.DefaultThreads, 12);
         EXPECT_EQ(s.Aria2RPCToken, "tok");
       }},
      {"missing rpc port switches auto start on",
       [] { return without("aria2_rpc_port", [](Json& j) { j["aria2_auto_start"] = false; }); },
       true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.Aria2RPCPort, 6800);
         EXPECT_TRUE(s.Aria2AutoStart);
       }},
      {"auto start kept when port present",
       [] { return edited([](Json& j) { j["aria2_auto_start"] = false; }); }, false,
       [](const AppSettings& s) { EXPECT_FALSE(s.Aria2AutoStart); }},
      {"missing categories, filter and bt",
       [] { return without("file_categories", [](Json& j) {
         j.erase("extension_takeover_filter"); j.erase("bt_settings"); }); },
       true, isDefaults},
      {"empty categories", [] { return edited([](Json& j) { j["file_categories"] = Json::array(); }); },
       false, [](const AppSettings& s) { EXPECT_EQ(s.FileCategories, DefaultFileCategories()); }},
      {"filter normalised in memory only",
       [] { return edited([](Json& j) {
         j["extension_takeover_filter"]["schema_version"] = 0;
         j["extension_takeover_filter"]["list_order"] = Json::array({"whitelist"}); }); },
       false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.ExtensionTakeoverFilter.SchemaVersion, 1);
         EXPECT_EQ(s.ExtensionTakeoverFilter.ListOrder,
                   (std::vector<std::string>{"whitelist", "blacklist"}));
       }},
      {"invalid filter rules still load",
       [] { return edited([](Json& j) {
         j["extension_takeover_filter"]["whitelist"] = Json::parse(R"([{"id":""}])"); }); },
       false, [](const AppSettings& s) { EXPECT_EQ(s.ExtensionTakeoverFilter.Whitelist.size(), 1u); }},
      {"bt schema 3 migrates in memory",
       [] { return edited([](Json& j) { j["bt_settings"] = Json::parse(R"({"schema_version": 3})"); }); },
       false, [](const AppSettings& s) { EXPECT_EQ(s.BT, DefaultBTSettings()); }},
      {"bt listen port out of range",
       [] { return edited([](Json& j) { j["bt_settings"]["listen_port"] = 70000; j["ui_scale"] = 90; }); },
       false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.BT, DefaultBTSettings());
         EXPECT_EQ(s.UIScale, 90);
       },
       {"[Settings] BT 监听端口必须在 0 到 65535 之间，使用默认 BT 设置"}},
      {"tls preset with a capital",
       [] { return edited([](Json& j) { j["tls_fingerprint"] = "Firefox"; }); }, true,
       [](const AppSettings& s) { EXPECT_EQ(s.TLSFingerprint, "firefox"); }},
      {"layout normalised",
       [] { return edited([](Json& j) { j["new_task_advanced_layout"] = "DRAWER"; }); }, true,
       [](const AppSettings& s) { EXPECT_EQ(s.NewTaskAdvancedLayout, "drawer"); }},
      {"threads clamped",
       [] { return edited([](Json& j) { j["default_threads"] = 100; }); }, true,
       [](const AppSettings& s) { EXPECT_EQ(s.DefaultThreads, 64); },
       {"[Settings] 普通下载资源参数已钳制: threads=100->64, disk_cache_mb=512->512"}},
      {"blank listen addresses",
       [] { return edited([](Json& j) {
         j["extension_api_listen_ip"] = "  "; j["aria2_rpc_listen_ip"] = " "; }); },
       false,
       [](const AppSettings& s) {
         EXPECT_EQ(s.ExtensionAPIListenIP, "127.0.0.1");
         EXPECT_EQ(s.Aria2RPCListenIP, " ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text();
    write(text);
    LogCapture logs;
    auto m = open();
    c.check(m->Get());
    for (const auto& line : c.logged) EXPECT_TRUE(logs.Contains(line)) << line;
    if (c.rewritten) {
      AppSettings s = m->Get();
      EXPECT_EQ(read(), *EncodeSettingsFile(s));
      EXPECT_EQ(readJson().size(), 46u);
    } else {
      EXPECT_EQ(read(), text);
    }
  }
}

TEST_F(SettingsManagerTest, ParseErrorLogDoesNotQuoteTheFile) {
  write(R"({"aria2_rpc_token": "s3cr3t-token-value)");
  LogCapture logs;
  auto m = open();
  ASSERT_TRUE(logs.Contains("[Settings] 解析设置文件失败: "));
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(SettingsManagerTest, UnreadableFileIsLeftAlone) {
  // A folder where the file should be: reading fails with something other
  // than "not found".
  ASSERT_TRUE(MakeDirs(path()));
  LogCapture logs;
  auto m = open();
  EXPECT_TRUE(logs.Contains("[Settings] 加载设置文件失败: "));
  EXPECT_FALSE(logs.Contains(kLoaded));
  EXPECT_EQ(m->Get(), DefaultSettings());
  EXPECT_TRUE(IsDirectory(path()));
}

TEST_F(SettingsManagerTest, UpdateNormalisesWritesAndSwaps) {
  auto m = open();
  ::chmod(path().c_str(), 0644);
  auto next = std::make_unique<AppSettings>(m->Get());
  next->DefaultThreads = 100;
  next->TLSFingerprint = " SAFARI ";
  next->FileCategories.clear();
  next->ExtensionTakeoverFilter.ListOrder = {"whitelist"};
  next->Aria2RPCToken = "tok";
  ASSERT_TRUE(m->Update(std::move(next)));
  AppSettings s = m->Get();
  EXPECT_EQ(s.DefaultThreads, 64);
  EXPECT_EQ(s.TLSFingerprint, "safari");
  EXPECT_EQ(s.FileCategories, DefaultFileCategories());
  EXPECT_EQ(s.ExtensionTakeoverFilter.ListOrder, (std::vector<std::string>{"whitelist", "blacklist"}));
  EXPECT_EQ(read(), *EncodeSettingsFile(s));
  EXPECT_EQ(fileMode(path()), 0600u);
  // The written file loads back to the same record without a rewrite.
  std::string text = read();
  EXPECT_EQ(open()->Get(), s);
  EXPECT_EQ(read(), text);
}

TEST_F(SettingsManagerTest, RefusedUpdateChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"relative category folder",
       [](AppSettings& s) { s.FileCategories[0].SavePath = "downloads/zip"; },
       R"(分类 "压缩文件" 的默认目录必须是绝对路径)"},
      {"duplicate category id", [](AppSettings& s) { s.FileCategories[1].ID = "compressed"; },
       R"(分类 ID "compressed" 重复)"},
      {"unknown operator",
       [](AppSettings& s) { s.FileCategories[1].Rules[0].Conditions[0].Operator = "like"; },
       R"(分类 "程序" 的规则 "安装包与应用" 第 1 个条件操作符无效: like)"},
      {"broken filter regex",
       [](AppSettings& s) {
         s.ExtensionTakeoverFilter.Blacklist = {{"b", "B", true, "url", "regex", "(", false}};
       },
       "黑名单第 1 条规则正则无效: "},
      {"bt listen port", [](AppSettings& s) { s.BT.ListenPort = 70000; },
       "BT 监听端口必须在 0 到 65535 之间"},
      {"bt proxy preset missing", [](AppSettings& s) { s.BT.ProxyPreset = "nope"; },
       "BT 代理预设不存在: nope"},
  };
  auto m = open();
  const AppSettings before = m->Get();
  const std::string file = read();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_unique<AppSettings>(m->Get());
    next->UIScale = 175;
    c.edit(*next);
    auto st = m->Update(std::move(next));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(m->Get(), before);
    EXPECT_EQ(read(), file);
  }
  auto st = m->Update(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设置不能为空");
}

TEST_F(SettingsManagerTest, FailedWriteKeepsTheCurrentRecord) {
  // A non-empty folder at the settings path: the rename over it fails.
  ASSERT_TRUE(MakeDirs(dir_.File("qorv_settings.json/keep")));
  auto m = open();
  auto next = std::make_unique<AppSettings>(m->Get());
  next->UIScale = 125;
  EXPECT_FALSE(m->Update(std::move(next)));
  EXPECT_EQ(m->Get().UIScale, 100);
  EXPECT_TRUE(IsDirectory(dir_.File("qorv_settings.json/keep")));
  EXPECT_FALSE(m->Save());
}

TEST_F(SettingsManagerTest, SavePathHistory) {
  auto m = open();
  const std::string first = m->Get().SavePathHistory.at(0);
  write(completeFile().dump());  // compact: a rewrite is visible
  m->AddSavePath(first);
  EXPECT_EQ(read(), completeFile().dump());
  m->AddSavePath(" /data/x");
  m->AddSavePath("/data/y");
  EXPECT_EQ(m->Get().SavePathHistory, (std::vector<std::string>{first, " /data/x", "/data/y"}));
  EXPECT_EQ(readJson()["save_path_history"].size(), 3u);
  write(completeFile().dump());
  m->RemoveSavePath("/not/there");
  EXPECT_EQ(read(), *EncodeSettingsFile(m->Get()));
  m->AddSavePath("/data/y");
  m->RemoveSavePath(" /data/x");
  m->RemoveSavePath(first);
  EXPECT_EQ(m->Get().SavePathHistory, (std::vector<std::string>{"/data/y"}));
  EXPECT_EQ(readJson()["save_path_history"], Json::array({"/data/y"}));
}

TEST_F(SettingsManagerTest, EmptyPathKeepsEverythingInMemory) {
  LogCapture logs;
  auto m = SettingsManager::NewSettingsManagerWithPath("");
  EXPECT_TRUE(logs.Lines().empty());
  auto next = std::make_unique<AppSettings>(m->Get());
  next->SpeedLimit = 4096;
  ASSERT_TRUE(m->Update(std::move(next)));
  EXPECT_EQ(m->Get().SpeedLimit, 4096);
  EXPECT_TRUE(m->Save());
  m->AddSavePath("/x");
  EXPECT_FALSE(PathExists(path()));
}

TEST_F(SettingsManagerTest, ConcurrentUpdatesAndReadsSeeWholeRecords) {
  auto m = open();
  constexpr int kWriters = 4;
  constexpr int kUpdatesPerWriter = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        AppSettings s = m->Get();
        // Every writer sets these two together.
        if (s.DefaultUserAgent != (s.SpeedLimit == 0 ? "" : "ua-" + std::to_string(s.SpeedLimit))) {
          torn.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kUpdatesPerWriter; ++i) {
        auto next = std::make_unique<AppSettings>(m->Get());
        int64_t v = w * 1000 + i;
        next->SpeedLimit = v;
        next->DefaultUserAgent = "ua-" + std::to_string(v);
        EXPECT_TRUE(m->Update(std::move(next)));
        m->AddSavePath("/w" + std::to_string(w));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The file holds the record that became current last.
  EXPECT_EQ(read(), *EncodeSettingsFile(m->Get()));
}

}  // namespace
}  // namespace qorv::config
