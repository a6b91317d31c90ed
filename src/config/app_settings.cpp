#include "config/app_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/download_config.h"

namespace qorv::config {

namespace {

// Defaults that have no better home than the record itself.
constexpr int64_t kDefaultThreads = 8;
constexpr int64_t kDefaultNotificationDebounceSeconds = 5;
constexpr int64_t kDefaultUIScalePercent = 100;
constexpr int64_t kDefaultMaxConcurrentTasks = 5;
constexpr int64_t kDefaultDiskCacheSizeMB = 512;
constexpr int64_t kDefaultAria2RPCPort = 6800;
constexpr int64_t kDefaultExtensionAPIPort = 6801;
constexpr const char* kLoopbackAddress = "127.0.0.1";

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

namespace detail {
std::string defaultDownloadPath() {
  std::string home = homeDir();
  if (home.empty()) return "/tmp/downloads/";
  return JoinPath(home, "Downloads") + "/";
}
}  // namespace detail

AppSettings DefaultSettings() {
  AppSettings s;
  s.DefaultSavePath = detail::defaultDownloadPath();
  s.SavePathHistory = {s.DefaultSavePath};
  s.DefaultThreads = kDefaultThreads;
  s.TLSFingerprint = "chrome";
  s.DefaultRefererFromURL = true;
  s.DefaultNetworkProtocol = "auto";
  s.DefaultSmartChunking = true;
  s.DefaultHedgedRequest = true;
  s.DefaultWorkerCulling = true;
  s.CloseToTray = true;
  s.ReleaseMemoryOnTray = true;
  s.LaunchAtLogin = false;
  s.EnableNotification = true;
  s.NotificationDebounceTime = kDefaultNotificationDebounceSeconds;
  s.UseSystemIcon = false;
  s.UIScale = kDefaultUIScalePercent;
  s.NewTaskAdvancedLayout = "tabs";
  s.LogLevel = "info";
  s.SpeedLimit = 0;
  s.MaxConcurrentTasks = kDefaultMaxConcurrentTasks;
  s.DiskCacheSize = kDefaultDiskCacheSizeMB;
  s.RetryStrategy = ::qorv::config::RetryStrategy{};
  s.Aria2RPCEnabled = false;
  s.Aria2RPCListenIP = kLoopbackAddress;
  s.Aria2RPCPort = kDefaultAria2RPCPort;
  s.Aria2AutoStart = true;
  s.ExtensionAPIEnabled = false;
  s.ExtensionAPIListenIP = kLoopbackAddress;
  s.ExtensionAPIPort = kDefaultExtensionAPIPort;
  s.ExtensionAPIAutoStart = true;
  s.EnableFileCategories = false;
  s.FileCategories = DefaultFileCategories();
  s.ExtensionTakeoverFilter = DefaultExtensionTakeoverFilterSettings();
  s.BT = DefaultBTSettings();
  return s;
}

Json ToJson(const AppSettings& s) {
  Json j = Json::object();
  j["default_save_path"] = s.DefaultSavePath;
  j["save_path_history"] = s.SavePathHistory;
  j["default_preset_save_path"] = s.DefaultPresetSavePath;
  j["default_threads"] = s.DefaultThreads;
  j["default_user_agent"] = s.DefaultUserAgent;
  j["tls_fingerprint"] = s.TLSFingerprint;
  j["default_referer_from_url"] = s.DefaultRefererFromURL;
  j["default_network_protocol"] = s.DefaultNetworkProtocol;
  j["default_smart_chunking"] = s.DefaultSmartChunking;
  j["default_hedged_request"] = s.DefaultHedgedRequest;
  j["default_worker_culling"] = s.DefaultWorkerCulling;
  j["close_to_tray"] = s.CloseToTray;
  j["release_memory_on_tray"] = s.ReleaseMemoryOnTray;
  j["launch_at_login"] = s.LaunchAtLogin;
  j["enable_notification"] = s.EnableNotification;
  j["notification_debounce_time"] = s.NotificationDebounceTime;
  j["use_system_icon"] = s.UseSystemIcon;
  j["ui_scale"] = s.UIScale;
  j["new_task_advanced_layout"] = s.NewTaskAdvancedLayout;
  j["log_level"] = s.LogLevel;
  j["speed_limit"] = s.SpeedLimit;
  j["max_concurrent_tasks"] = s.MaxConcurrentTasks;
  j["disk_cache_size"] = s.DiskCacheSize;
  j["http_presets"] = ListToJson(s.HTTPPresets);
  j["default_http_preset"] = s.DefaultHTTPPreset;
  j["proxy_presets"] = ListToJson(s.ProxyPresets);
  j["default_proxy_preset"] = s.DefaultProxyPreset;
  j["ip_override_presets"] = ListToJson(s.IPOverrides);
  j["default_ip_override_preset"] = s.DefaultIPPreset;
  j["ftp_presets"] = ListToJson(s.FTPPresets);
  j["default_ftp_preset"] = s.DefaultFTPPreset;
  j["retry_strategy"] = ToJson(s.RetryStrategy);
  j["aria2_rpc_enabled"] = s.Aria2RPCEnabled;
  j["aria2_rpc_listen_ip"] = s.Aria2RPCListenIP;
  j["aria2_rpc_port"] = s.Aria2RPCPort;
  j["aria2_rpc_token"] = s.Aria2RPCToken;
  j["aria2_auto_start"] = s.Aria2AutoStart;
  j["extension_api_enabled"] = s.ExtensionAPIEnabled;
  j["extension_api_listen_ip"] = s.ExtensionAPIListenIP;
  j["extension_api_port"] = s.ExtensionAPIPort;
  j["extension_api_token"] = s.ExtensionAPIToken;
  j["extension_api_auto_start"] = s.ExtensionAPIAutoStart;
  j["enable_file_categories"] = s.EnableFileCategories;
  j["file_categories"] = ListToJson(s.FileCategories);
  j["extension_takeover_filter"] = ToJson(s.ExtensionTakeoverFilter);
  j["bt_settings"] = ToJson(s.BT);
  return j;
}

void DecodeValue(const Json& j, AppSettings& s, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_object()) return errs.Add(key.empty() ? "AppSettings" : key, "AppSettings", j);
  ReadField(j, "default_save_path", s.DefaultSavePath, errs);
  ReadField(j, "save_path_history", s.SavePathHistory, errs);
  ReadField(j, "default_preset_save_path", s.DefaultPresetSavePath, errs);
  ReadField(j, "default_threads", s.DefaultThreads, errs);
  ReadField(j, "default_user_agent", s.DefaultUserAgent, errs);
  ReadField(j, "tls_fingerprint", s.TLSFingerprint, errs);
  ReadField(j, "default_referer_from_url", s.DefaultRefererFromURL, errs);
  ReadField(j, "default_network_protocol", s.DefaultNetworkProtocol, errs);
  ReadField(j, "default_smart_chunking", s.DefaultSmartChunking, errs);
  ReadField(j, "default_hedged_request", s.DefaultHedgedRequest, errs);
  ReadField(j, "default_worker_culling", s.DefaultWorkerCulling, errs);
  ReadField(j, "close_to_tray", s.CloseToTray, errs);
  ReadField(j, "release_memory_on_tray", s.ReleaseMemoryOnTray, errs);
  ReadField(j, "launch_at_login", s.LaunchAtLogin, errs);
  ReadField(j, "enable_notification", s.EnableNotification, errs);
  ReadField(j, "notification_debounce_time", s.NotificationDebounceTime, errs);
  ReadField(j, "use_system_icon", s.UseSystemIcon, errs);
  ReadField(j, "ui_scale", s.UIScale, errs);
  ReadField(j, "new_task_advanced_layout", s.NewTaskAdvancedLayout, errs);
  ReadField(j, "log_level", s.LogLevel, errs);
  ReadField(j, "speed_limit", s.SpeedLimit, errs);
  ReadField(j, "max_concurrent_tasks", s.MaxConcurrentTasks, errs);
  ReadField(j, "disk_cache_size", s.DiskCacheSize, errs);
  ReadField(j, "http_presets", s.HTTPPresets, errs);
  ReadField(j, "default_http_preset", s.DefaultHTTPPreset, errs);
  ReadField(j, "proxy_presets", s.ProxyPresets, errs);
  ReadField(j, "default_proxy_preset", s.DefaultProxyPreset, errs);
  ReadField(j, "ip_override_presets", s.IPOverrides, errs);
  ReadField(j, "default_ip_override_preset", s.DefaultIPPreset, errs);
  ReadField(j, "ftp_presets", s.FTPPresets, errs);
  ReadField(j, "default_ftp_preset", s.DefaultFTPPreset, errs);
  ReadField(j, "retry_strategy", s.RetryStrategy, errs);
  ReadField(j, "aria2_rpc_enabled", s.Aria2RPCEnabled, errs);
  ReadField(j, "aria2_rpc_listen_ip", s.Aria2RPCListenIP, errs);
  ReadField(j, "aria2_rpc_port", s.Aria2RPCPort, errs);
  ReadField(j, "aria2_rpc_token", s.Aria2RPCToken, errs);
  ReadField(j, "aria2_auto_start", s.Aria2AutoStart, errs);
  ReadField(j, "extension_api_enabled", s.ExtensionAPIEnabled, errs);
  ReadField(j, "extension_api_listen_ip", s.ExtensionAPIListenIP, errs);
  ReadField(j, "extension_api_port", s.ExtensionAPIPort, errs);
  ReadField(j, "extension_api_token", s.ExtensionAPIToken, errs);
  ReadField(j, "extension_api_auto_start", s.ExtensionAPIAutoStart, errs);
  ReadField(j, "enable_file_categories", s.EnableFileCategories, errs);
  ReadField(j, "file_categories", s.FileCategories, errs);
  ReadField(j, "extension_takeover_filter", s.ExtensionTakeoverFilter, errs);
  ReadField(j, "bt_settings", s.BT, errs);
}

bool NormalizeDownloadResourceLimits(AppSettings* s) {
  if (!s) return false;
  int64_t old_threads = s->DefaultThreads;
  int64_t old_cache = s->DiskCacheSize;
  s->DefaultThreads = ClampDownloadThreadCount(old_threads);
  s->DiskCacheSize = ClampDiskCacheSizeMB(old_cache);
  if (s->DefaultThreads == old_threads && s->DiskCacheSize == old_cache) return false;
  Logf("[Settings] 普通下载资源参数已钳制: threads={}->{}, disk_cache_mb={}->{}", old_threads,
       s->DefaultThreads, old_cache, s->DiskCacheSize);
  return true;
}

}  // namespace qorv::config
