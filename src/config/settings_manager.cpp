#include "config/settings_manager.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "base/file_util.h"
#include "base/json_parse_error.h"
#include "base/logger.h"
#include "base/quote.h"
#include "config/data_dir.h"
#include "config/download_config.h"

namespace qorv::config {

namespace {

// Holds tokens and proxy passwords: readable by the owner only.
constexpr mode_t kSettingsFileMode = 0600;

// Top-level keys that Load fills in when the file lacks them; a missing one
// also makes Load rewrite the file so it holds every key again.
enum class Watched {
  kDefaultWorkerCulling,
  kTLSFingerprint,
  kLogLevel,
  kEnableNotification,
  kNotificationDebounceTime,
  kUseSystemIcon,
  kNewTaskAdvancedLayout,
  kReleaseMemoryOnTray,
  kLaunchAtLogin,
  kAria2RPCPort,
  kAria2RPCListenIP,
  kExtensionAPIEnabled,
  kExtensionAPIListenIP,
  kExtensionAPIPort,
  kExtensionAPIToken,
  kExtensionAPIAutoStart,
  kEnableFileCategories,
  kFileCategories,
  kExtensionTakeoverFilter,
  kBTSettings,
  kCount,
};

constexpr std::array<std::string_view, static_cast<size_t>(Watched::kCount)> kWatchedKeys = {
    "default_worker_culling",  "tls_fingerprint",         "log_level",
    "enable_notification",     "notification_debounce_time", "use_system_icon",
    "new_task_advanced_layout", "release_memory_on_tray", "launch_at_login",
    "aria2_rpc_port",          "aria2_rpc_listen_ip",     "extension_api_enabled",
    "extension_api_listen_ip", "extension_api_port",      "extension_api_token",
    "extension_api_auto_start", "enable_file_categories", "file_categories",
    "extension_takeover_filter", "bt_settings",
};

using AbsentSet = std::array<bool, static_cast<size_t>(Watched::kCount)>;

// Puts the default of every absent watched key into `s`. Categories, the
// takeover filter and the BitTorrent record are settled by the caller.
void fillAbsentKeys(const AbsentSet& absent, AppSettings& s) {
  const AppSettings d = DefaultSettings();
  auto is = [&](Watched w) { return absent[static_cast<size_t>(w)]; };
  if (is(Watched::kDefaultWorkerCulling)) s.DefaultWorkerCulling = d.DefaultWorkerCulling;
  if (is(Watched::kTLSFingerprint)) s.TLSFingerprint = d.TLSFingerprint;
  if (is(Watched::kLogLevel)) s.LogLevel = d.LogLevel;
  if (is(Watched::kEnableNotification)) s.EnableNotification = d.EnableNotification;
  if (is(Watched::kNotificationDebounceTime)) s.NotificationDebounceTime = d.NotificationDebounceTime;
  if (is(Watched::kUseSystemIcon)) s.UseSystemIcon = d.UseSystemIcon;
  if (is(Watched::kNewTaskAdvancedLayout)) s.NewTaskAdvancedLayout = d.NewTaskAdvancedLayout;
  if (is(Watched::kReleaseMemoryOnTray)) s.ReleaseMemoryOnTray = d.ReleaseMemoryOnTray;
  if (is(Watched::kLaunchAtLogin)) s.LaunchAtLogin = d.LaunchAtLogin;
  if (is(Watched::kAria2RPCPort)) {
    // Files from before the RPC port existed had no auto-start switch
    // either; such users get the server's default behaviour.
    s.Aria2RPCPort = d.Aria2RPCPort;
    s.Aria2AutoStart = true;
  }
  if (is(Watched::kAria2RPCListenIP)) s.Aria2RPCListenIP = d.Aria2RPCListenIP;
  if (is(Watched::kExtensionAPIEnabled)) s.ExtensionAPIEnabled = d.ExtensionAPIEnabled;
  if (is(Watched::kExtensionAPIListenIP)) s.ExtensionAPIListenIP = d.ExtensionAPIListenIP;
  if (is(Watched::kExtensionAPIPort)) s.ExtensionAPIPort = d.ExtensionAPIPort;
  if (is(Watched::kExtensionAPIToken)) s.ExtensionAPIToken = d.ExtensionAPIToken;
  if (is(Watched::kExtensionAPIAutoStart)) s.ExtensionAPIAutoStart = d.ExtensionAPIAutoStart;
  if (is(Watched::kEnableFileCategories)) s.EnableFileCategories = d.EnableFileCategories;
}

// The parser's message without the text it had read last: that excerpt of
// the file could be part of a token or a password.
std::string parseErrorForLog(const Error& err) {
  if (const auto* parse = err.As<JsonParseError>()) return parse->description;
  return err.Message();
}

bool isNotFound(const Error& err) {
  return err.SystemCode() == std::errc::no_such_file_or_directory;
}

}  // namespace

Result<std::string> EncodeSettingsFile(const AppSettings& s) {
  try {
    return DumpIndented(ToJson(s));
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

Status NormalizeAndValidateSettings(AppSettings* s) {
  if (!s) return Fail(Error::New("设置不能为空"));
  NormalizeDownloadResourceLimits(s);
  s->TLSFingerprint = NormalizeTLSFingerprint(s->TLSFingerprint);
  s->NewTaskAdvancedLayout = NormalizeNewTaskAdvancedLayout(s->NewTaskAdvancedLayout);
  if (s->FileCategories.empty()) s->FileCategories = DefaultFileCategories();
  if (auto st = ValidateFileCategories(s->FileCategories); !st) return st;
  NormalizeExtensionTakeoverFilterSettings(&s->ExtensionTakeoverFilter);
  if (auto st = ValidateExtensionTakeoverFilterSettings(s->ExtensionTakeoverFilter); !st) return st;
  NormalizeBTSettings(&s->BT);
  if (auto st = ValidateBTSettings(s->BT); !st) return st;
  return ValidateBTProxySettings(s->ProxyPresets, s->BT);
}

SettingsManager::SettingsManager(std::string settings_path)
    : settings_path_(std::move(settings_path)),
      settings_(std::make_unique<AppSettings>(DefaultSettings())) {}

std::unique_ptr<SettingsManager> SettingsManager::NewSettingsManager() {
  return NewSettingsManagerWithPath(SettingsFilePath());
}

std::unique_ptr<SettingsManager> SettingsManager::NewSettingsManagerWithPath(
    std::string settings_path) {
  std::unique_ptr<SettingsManager> m(new SettingsManager(std::move(settings_path)));
  m->Load();
  return m;
}

std::shared_ptr<const AppSettings> SettingsManager::snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void SettingsManager::publishLocked(std::shared_ptr<const AppSettings> next) {
  {
    std::lock_guard lock(mu_);
    settings_.swap(next);
  }
  // `next` now holds the old record, released here outside mu_.
}

AppSettings SettingsManager::Get() const { return *snapshot(); }

Status SettingsManager::Update(std::unique_ptr<AppSettings> next) {
  if (auto st = NormalizeAndValidateSettings(next.get()); !st) return st;
  auto text = EncodeSettingsFile(*next);
  if (!text) return Fail(text.error());
  {
    std::lock_guard save_lock(save_mu_);
    if (!settings_path_.empty()) {
      if (auto st = writeFileLocked(*text); !st) return st;
    }
    publishLocked(std::move(next));
  }
  return Ok();
}

Status SettingsManager::Save() {
  if (settings_path_.empty()) return Ok();
  std::lock_guard save_lock(save_mu_);
  Result<std::string> text = EncodeSettingsFile(*snapshot());
  if (!text) return Fail(text.error());
  return writeFileLocked(*text);
}

Status SettingsManager::writeFileLocked(const std::string& text) {
  // Temporary file, sync, rename: a failed or interrupted write leaves the
  // previous file whole instead of a truncated one.
  return WriteFileAtomic(settings_path_, text, kSettingsFileMode);
}

void SettingsManager::editAndSave(const std::function<bool(AppSettings&)>& edit) {
  std::lock_guard save_lock(save_mu_);
  auto next = std::make_shared<AppSettings>(*snapshot());
  if (!edit(*next)) return;
  publishLocked(next);
  if (settings_path_.empty()) return;
  if (auto text = EncodeSettingsFile(*next); text) (void)writeFileLocked(*text);
}

void SettingsManager::AddSavePath(const std::string& path) {
  // Nearly every task goes to a folder the history has: no copy for it.
  if (Read([&](const AppSettings& s) {
        return std::find(s.SavePathHistory.begin(), s.SavePathHistory.end(), path) != s.SavePathHistory.end();
      })) {
    return;
  }
  editAndSave([&](AppSettings& s) {
    auto& history = s.SavePathHistory;
    if (std::find(history.begin(), history.end(), path) != history.end()) return false;
    history.push_back(path);
    return true;
  });
}

void SettingsManager::RemoveSavePath(const std::string& path) {
  editAndSave([&](AppSettings& s) {
    std::erase(s.SavePathHistory, path);
    return true;
  });
}

void SettingsManager::Load() {
  if (settings_path_.empty()) return;
  auto text = ReadFile(settings_path_);
  if (!text) {
    if (isNotFound(text.error())) {
      Logf("[Settings] 设置文件不存在，使用默认配置");
      (void)Save();
    } else {
      Logf("[Settings] 加载设置文件失败: {}", text.error());
    }
    return;
  }

  // Presence scan. Text that is not a JSON object (or null) marks nothing
  // absent, so such a file is never rewritten over.
  auto parsed = ParseJson(*text);
  AbsentSet absent{};
  Json raw_bt;  // discarded: no value
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    for (size_t i = 0; i < kWatchedKeys.size(); ++i) {
      absent[i] = !parsed->is_object() || !parsed->contains(kWatchedKeys[i]);
    }
    if (parsed->is_object()) {
      if (auto it = parsed->find("bt_settings"); it != parsed->end()) raw_bt = *it;
    }
  }
  auto is_absent = [&](Watched w) { return absent[static_cast<size_t>(w)]; };
  bool any_absent = std::any_of(absent.begin(), absent.end(), [](bool b) { return b; });

  bool normalised_changed = false;
  {
    auto loaded = std::make_shared<AppSettings>(*snapshot());
    AppSettings& s = *loaded;
    if (!parsed) {
      Logf("[Settings] 解析设置文件失败: {}", parseErrorForLog(parsed.error()));
    } else {
      DecodeErrors errs;
      DecodeValue(*parsed, s, errs);
      if (!errs.Ok()) Logf("[Settings] 解析设置文件失败: {}", errs.First());
    }
    fillAbsentKeys(absent, s);
    if (is_absent(Watched::kFileCategories) || s.FileCategories.empty()) {
      s.FileCategories = DefaultFileCategories();
    }
    if (is_absent(Watched::kExtensionTakeoverFilter)) {
      s.ExtensionTakeoverFilter = DefaultExtensionTakeoverFilterSettings();
    } else {
      NormalizeExtensionTakeoverFilterSettings(&s.ExtensionTakeoverFilter);
    }
    if (is_absent(Watched::kBTSettings)) {
      s.BT = DefaultBTSettings();
    } else if (auto bt = DecodeBTSettingsWithDefaults(raw_bt); bt) {
      s.BT = std::move(*bt);
    } else {
      Logf("[Settings] {}，使用默认 BT 设置", bt.error());
      s.BT = DefaultBTSettings();
    }
    if (TrimSpace(s.ExtensionAPIListenIP).empty()) s.ExtensionAPIListenIP = "127.0.0.1";

    std::string tls = NormalizeTLSFingerprint(s.TLSFingerprint);
    normalised_changed |= tls != s.TLSFingerprint;
    s.TLSFingerprint = std::move(tls);
    std::string layout = NormalizeNewTaskAdvancedLayout(s.NewTaskAdvancedLayout);
    normalised_changed |= layout != s.NewTaskAdvancedLayout;
    s.NewTaskAdvancedLayout = std::move(layout);
    normalised_changed |= NormalizeDownloadResourceLimits(&s);
    std::lock_guard save_lock(save_mu_);
    publishLocked(std::move(loaded));
  }

  // Only a missing key or a changed clamp rewrites the file; repairs that
  // are purely in memory wait for the next save.
  if (any_absent || normalised_changed) (void)Save();
  Logf("[Settings] 设置文件加载成功");
}

}  // namespace qorv::config
