#pragma once
// The whole application settings record: the content of the settings file,
// handed to and from the web UI unchanged. Plain value record; copies are
// deep. The live copy belongs to the SettingsManager; everyone else works on
// copies from SettingsManager::Get().

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/bt_settings.h"
#include "config/extension_takeover_filter.h"
#include "config/file_category.h"
#include "config/presets.h"

namespace qorv::config {

// Fields in the order of their JSON keys (noted where the key is not the
// field name in snake case). Field defaults are the zero values, the state
// a decoded record starts from; DefaultSettings() gives the real defaults.
struct AppSettings {
  std::string DefaultSavePath;
  std::vector<std::string> SavePathHistory;
  std::string DefaultPresetSavePath;
  int64_t DefaultThreads = 0;  // 0..64
  std::string DefaultUserAgent;
  std::string TLSFingerprint;  // "tls_fingerprint"
  bool DefaultRefererFromURL = false;  // "default_referer_from_url"
  std::string DefaultNetworkProtocol;
  bool DefaultSmartChunking = false;
  bool DefaultHedgedRequest = false;
  bool DefaultWorkerCulling = false;
  bool CloseToTray = false;
  bool ReleaseMemoryOnTray = false;
  bool LaunchAtLogin = false;
  bool EnableNotification = false;
  int64_t NotificationDebounceTime = 0;  // seconds
  bool UseSystemIcon = false;
  int64_t UIScale = 0;  // "ui_scale", percent
  std::string NewTaskAdvancedLayout;
  std::string LogLevel;
  int64_t SpeedLimit = 0;  // bytes per second, 0 = none
  int64_t MaxConcurrentTasks = 0;
  int64_t DiskCacheSize = 0;  // MiB, 0..4096
  std::vector<HTTPPreset> HTTPPresets;  // "http_presets"
  std::string DefaultHTTPPreset;        // "default_http_preset"
  std::vector<ProxyPreset> ProxyPresets;
  std::string DefaultProxyPreset;
  std::vector<IPOverridePreset> IPOverrides;  // "ip_override_presets"
  std::string DefaultIPPreset;                // "default_ip_override_preset"
  std::vector<FTPPreset> FTPPresets;          // "ftp_presets"
  std::string DefaultFTPPreset;               // "default_ftp_preset"
  ::qorv::config::RetryStrategy RetryStrategy;
  bool Aria2RPCEnabled = false;        // "aria2_rpc_enabled"
  std::string Aria2RPCListenIP;        // "aria2_rpc_listen_ip"
  int64_t Aria2RPCPort = 0;            // "aria2_rpc_port"
  std::string Aria2RPCToken;           // "aria2_rpc_token"; secret, never log
  bool Aria2AutoStart = false;         // "aria2_auto_start"
  bool ExtensionAPIEnabled = false;    // "extension_api_enabled"
  std::string ExtensionAPIListenIP;    // "extension_api_listen_ip"
  int64_t ExtensionAPIPort = 0;        // "extension_api_port"
  std::string ExtensionAPIToken;       // "extension_api_token"; secret, never log
  bool ExtensionAPIAutoStart = false;  // "extension_api_auto_start"
  bool EnableFileCategories = false;
  std::vector<FileCategory> FileCategories;
  ExtensionTakeoverFilterSettings ExtensionTakeoverFilter;
  BTSettings BT;  // "bt_settings"

  bool operator==(const AppSettings&) const = default;
};

// The JSON keys of AppSettings, in their stored order (46).
inline constexpr std::string_view kAppSettingsKeys[] = {
    "default_save_path",
    "save_path_history",
    "default_preset_save_path",
    "default_threads",
    "default_user_agent",
    "tls_fingerprint",
    "default_referer_from_url",
    "default_network_protocol",
    "default_smart_chunking",
    "default_hedged_request",
    "default_worker_culling",
    "close_to_tray",
    "release_memory_on_tray",
    "launch_at_login",
    "enable_notification",
    "notification_debounce_time",
    "use_system_icon",
    "ui_scale",
    "new_task_advanced_layout",
    "log_level",
    "speed_limit",
    "max_concurrent_tasks",
    "disk_cache_size",
    "http_presets",
    "default_http_preset",
    "proxy_presets",
    "default_proxy_preset",
    "ip_override_presets",
    "default_ip_override_preset",
    "ftp_presets",
    "default_ftp_preset",
    "retry_strategy",
    "aria2_rpc_enabled",
    "aria2_rpc_listen_ip",
    "aria2_rpc_port",
    "aria2_rpc_token",
    "aria2_auto_start",
    "extension_api_enabled",
    "extension_api_listen_ip",
    "extension_api_port",
    "extension_api_token",
    "extension_api_auto_start",
    "enable_file_categories",
    "file_categories",
    "extension_takeover_filter",
    "bt_settings",
};

// A new record with every default: the save path under the home folder, the
// seven file categories, the default takeover filter, the BitTorrent
// defaults; both servers off with empty tokens.
AppSettings DefaultSettings();

// Every key always present, in the order above.
Json ToJson(const AppSettings& s);
// Tolerant decoding over `out`: a wrong-typed value keeps that field and is
// remembered in `errs`; every other key is still read.
void DecodeValue(const Json& j, AppSettings& out, DecodeErrors& errs, std::string_view key = {});

// Clamps DefaultThreads (0..64) and DiskCacheSize (0..4096 MiB) in place;
// logs the change and gives true when either moved. Null gives false.
bool NormalizeDownloadResourceLimits(AppSettings* s);

namespace detail {
// "$HOME/Downloads/", or "/tmp/downloads/" without a home folder.
std::string defaultDownloadPath();
}  // namespace detail

}  // namespace qorv::config
