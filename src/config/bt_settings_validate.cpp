// Checks of a normalised BitTorrent settings record and of its proxy choice.
// Each check gives the first broken rule as a user-facing message.

#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "base/quote.h"
#include "config/bt_list_helpers.h"
#include "config/bt_settings.h"

namespace qorv::config {

namespace {

constexpr int64_t kMaxListenPort = 65535;
constexpr int64_t kMaxActiveTasksLimit = 64;
constexpr int64_t kMaxUnverifiedMiB = 16384;
constexpr int64_t kMinPeerRequestDataKiB = 16;
constexpr int64_t kMaxPeerRequestDataMiB = 64;
constexpr int64_t kMaxGlobalTrackersPerTask = 256;
constexpr int64_t kMaxWebSeedConnectionsPerTask = 8;
constexpr int64_t kMinPeerConnectionsPerTask = 5;
constexpr int64_t kMaxPeerConnectionsPerTask = 200;
constexpr int64_t kMinHalfOpenPerTask = 1;
constexpr int64_t kMaxHalfOpenPerTask = 64;
constexpr int64_t kMaxTotalHalfOpen = 256;
constexpr int64_t kMaxPeerDialRate = 50;
constexpr size_t kMaxTrackerSubscriptions = 16;
constexpr size_t kMaxBannedPeerIDs = 256;
constexpr size_t kMaxBannedPeerIDBytes = 20;  // a whole peer ID
constexpr size_t kMaxBannedClientNames = 256;
constexpr size_t kMaxBannedClientNameBytes = 128;
constexpr size_t kMaxBannedPeerIPs = 1024;

// BEP 20 peer IDs are 20 bytes; the extension handshake's "v" is kept short.
constexpr size_t kMaxCustomPeerIDPrefixBytes = 20;
constexpr size_t kMaxCustomClientVersionBytes = 128;
// RFC 1929 carries user name and password in one length byte each.
constexpr size_t kMaxSOCKS5CredentialBytes = 255;

constexpr std::array<std::string_view, 3> kEncryptionModes = {"allowed", "preferred", "required"};
constexpr std::array<std::string_view, 9> kClientProfiles = {
    "native",       "custom",          "utorrent",          "qbittorrent",       "deluge_2_2_0",
    "transmission", "biglybt_4_1_0_0", "qbittorrent_5_2_3", "transmission_4_1_3"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view value) {
  for (auto n : names) {
    if (n == value) return true;
  }
  return false;
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// U+0000..U+001F and U+007F..U+009F; bytes that are no UTF-8 are not
// control characters.
bool hasControlCharacter(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = DecodeRune(s, i);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  }
  return false;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A host character that needs no escape (RFC 3986 reg-name, sub-delims and
// the characters of IPv6 literals).
bool isHostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host name of an absolute URL's authority without its port; nullopt
// when the authority does not parse.
std::optional<std::string_view> hostNameOf(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view name;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!isValidOptionalPort(authority.substr(close + 1))) return std::nullopt;
    name = authority.substr(1, close - 1);
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (!isValidOptionalPort(authority.substr(colon))) return std::nullopt;
      name = authority.substr(0, colon);
    } else {
      name = authority;
    }
  }
  for (size_t i = 0; i < authority.size(); ++i) {
    unsigned char c = authority[i];
    if (c == '%') {
      if (i + 2 >= authority.size() || !isHexDigit(authority[i + 1]) ||
          !isHexDigit(authority[i + 2])) {
        return std::nullopt;
      }
      i += 2;
    } else if (!isHostByte(c)) {
      return std::nullopt;
    }
  }
  return name;
}

// True for an absolute http or https URL (scheme in any case) that names a
// host.
bool isHTTPURLWithHost(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  auto host = hostNameOf(authority);
  return host.has_value() && !host->empty();
}

Status validateRanges(const BTSettings& s) {
  if (!inRange(s.ListenPort, 0, kMaxListenPort)) {
    return Fail(Errorf("BT 监听端口必须在 0 到 65535 之间"));
  }
  if (!inRange(s.MaxActiveTasks, 1, kMaxActiveTasksLimit)) {
    return Fail(Errorf("BT 最大活动任务数必须在 1 到 64 之间"));
  }
  if (s.MaxDownloadSpeed < 0 || s.MaxUploadSpeed < 0) {
    return Fail(Errorf("BT 下载和上传限速不能为负数"));
  }
  if (!inRange(s.MaxUnverifiedBytes, 0, kMaxUnverifiedMiB << 20)) {
    return Fail(Errorf("BT 未校验数据窗口必须在 0 到 {} MiB 之间", kMaxUnverifiedMiB));
  }
  if (!inRange(s.MaxPeerRequestDataPerConn, kMinPeerRequestDataKiB << 10,
               kMaxPeerRequestDataMiB << 20)) {
    return Fail(Errorf("BT 单连接上传缓存必须在 {} KiB 到 {} MiB 之间", kMinPeerRequestDataKiB,
                       kMaxPeerRequestDataMiB));
  }
  if (!inRange(s.MaxGlobalTrackersPerTask, 0, kMaxGlobalTrackersPerTask)) {
    return Fail(Errorf("BT 每任务全局 Tracker 上限必须在 0 到 {} 之间", kMaxGlobalTrackersPerTask));
  }
  if (!inRange(s.MaxWebSeedConnectionsPerTask, 1, kMaxWebSeedConnectionsPerTask)) {
    return Fail(
        Errorf("BT 每任务 WebSeed 连接数必须在 1 到 {} 之间", kMaxWebSeedConnectionsPerTask));
  }
  if (!inRange(s.MaxPeerConnectionsPerTask, kMinPeerConnectionsPerTask,
               kMaxPeerConnectionsPerTask)) {
    return Fail(Errorf("BT 每任务 Peer 连接上限必须在 {} 到 {} 之间", kMinPeerConnectionsPerTask,
                       kMaxPeerConnectionsPerTask));
  }
  if (!inRange(s.MaxHalfOpenConnectionsPerTask, kMinHalfOpenPerTask, kMaxHalfOpenPerTask)) {
    return Fail(Errorf("BT 每任务半开连接上限必须在 {} 到 {} 之间", kMinHalfOpenPerTask,
                       kMaxHalfOpenPerTask));
  }
  if (!inRange(s.MaxTotalHalfOpenConnections, s.MaxHalfOpenConnectionsPerTask, kMaxTotalHalfOpen)) {
    return Fail(Errorf("BT 全局半开连接上限必须在每任务上限和 {} 之间", kMaxTotalHalfOpen));
  }
  if (!inRange(s.PeerDialRate, 1, kMaxPeerDialRate)) {
    return Fail(Errorf("BT Peer 拨号速率必须在 1 到 {} 次/秒之间", kMaxPeerDialRate));
  }
  const bool ratio_ok =
      std::isfinite(s.DefaultSeedRatio) && (s.DefaultSeedRatio == -1 || s.DefaultSeedRatio >= 0);
  if (!ratio_ok || s.DefaultSeedTimeSeconds < -1) {
    return Fail(Errorf("BT 做种比例和时长只能为 -1 或非负数"));
  }
  return Ok();
}

Status validateIdentityAndProxy(const BTSettings& s) {
  if (!oneOf(kEncryptionModes, s.EncryptionMode)) {
    return Fail(Errorf("未知 BT 加密模式: {}", Quote(s.EncryptionMode)));
  }
  if (!oneOf(kClientProfiles, s.ClientProfile)) {
    return Fail(Errorf("未知 BT 客户端身份: {}", Quote(s.ClientProfile)));
  }
  if (s.ClientProfile == "custom") {
    if (auto st = validateBTCustomClientIdentity(s.CustomBEP20Prefix, s.CustomExtendedClientVersion);
        !st) {
      return st;
    }
  }
  if (s.PreventDirectConnections && s.ProxyPreset.empty()) {
    return Fail(Errorf("启用 BT 防直连前必须选择代理预设"));
  }
  return Ok();
}

Status validateSubscriptions(const BTSettings& s) {
  if (s.TrackerSubscriptionURLs.size() > kMaxTrackerSubscriptions) {
    return Fail(Errorf("BT Tracker 订阅不能超过 {} 个", kMaxTrackerSubscriptions));
  }
  if (s.TrackerSubscriptionsEnabled && s.TrackerSubscriptionURLs.empty()) {
    return Fail(Errorf("启用 BT Tracker 订阅时至少需要一个订阅地址"));
  }
  for (size_t i = 0; i < s.TrackerSubscriptionURLs.size(); ++i) {
    if (!isHTTPURLWithHost(s.TrackerSubscriptionURLs[i])) {
      return Fail(Errorf("BT Tracker 订阅地址 {} 必须是有效的 HTTP(S) URL", i + 1));
    }
  }
  return Ok();
}

Status validatePeerFilter(const BTSettings& s) {
  if (auto st = validateBTPeerFilterRules(s.BannedPeerIDs, kMaxBannedPeerIDs, kMaxBannedPeerIDBytes,
                                          "节点 ID 前缀");
      !st) {
    return st;
  }
  if (auto st = validateBTPeerFilterRules(s.BannedClientNames, kMaxBannedClientNames,
                                          kMaxBannedClientNameBytes, "客户端名称关键字");
      !st) {
    return st;
  }
  if (s.BannedPeerIPs.size() > kMaxBannedPeerIPs) {
    return Fail(Errorf("BT 手动封禁 IP 不能超过 {} 条", kMaxBannedPeerIPs));
  }
  for (size_t i = 0; i < s.BannedPeerIPs.size(); ++i) {
    if (!isIPAddressText(s.BannedPeerIPs[i])) {
      return Fail(Errorf("BT 手动封禁 IP 第 {} 条无效: {}", i + 1, Quote(s.BannedPeerIPs[i])));
    }
  }
  return Ok();
}

}  // namespace

Status validateBTCustomClientIdentity(std::string_view bep20_prefix,
                                      std::string_view extended_client_version) {
  if (bep20_prefix.empty()) {
    return Fail(Errorf("自定义 BT 客户端身份必须填写 BEP 20 Peer ID 前缀"));
  }
  if (bep20_prefix.size() > kMaxCustomPeerIDPrefixBytes) {
    return Fail(Errorf("自定义 BT Peer ID 前缀不能超过 {} 字节", kMaxCustomPeerIDPrefixBytes));
  }
  for (unsigned char c : bep20_prefix) {
    if (c < 33 || c > 126) {
      return Fail(Errorf("自定义 BT Peer ID 前缀只能包含可打印 ASCII 字符且不能包含空格"));
    }
  }
  if (extended_client_version.empty()) {
    return Fail(Errorf("自定义 BT 客户端身份必须填写 BEP 10 扩展握手版本"));
  }
  if (extended_client_version.size() > kMaxCustomClientVersionBytes) {
    return Fail(Errorf("自定义 BT 扩展握手版本不能超过 {} 字节", kMaxCustomClientVersionBytes));
  }
  if (hasControlCharacter(extended_client_version)) {
    return Fail(Errorf("自定义 BT 扩展握手版本不能包含控制字符"));
  }
  return Ok();
}

Status validateBTPeerFilterRules(const std::vector<std::string>& rules, size_t max_entries,
                                 size_t max_entry_bytes, std::string_view label) {
  if (rules.size() > max_entries) {
    return Fail(Errorf("BT {}规则不能超过 {} 条", label, max_entries));
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string& rule = rules[i];
    if (TrimSpace(rule).empty()) return Fail(Errorf("BT {}第 {} 条不能为空", label, i + 1));
    if (rule.size() > max_entry_bytes) {
      return Fail(Errorf("BT {}第 {} 条不能超过 {} 字节", label, i + 1, max_entry_bytes));
    }
    if (hasControlCharacter(rule)) {
      return Fail(Errorf("BT {}第 {} 条不能包含控制字符", label, i + 1));
    }
  }
  return Ok();
}

Status ValidateBTSettings(const BTSettings& s) {
  if (s.SchemaVersion != kBTSettingsSchemaVersion) {
    return Fail(Errorf("不支持的 BT 设置版本: {}", s.SchemaVersion));
  }
  if (!s.ListenIP.empty() && !isIPAddressText(s.ListenIP)) {
    return Fail(Errorf("BT 监听 IP 无效: {}", Quote(s.ListenIP)));
  }
  if (auto st = validateRanges(s); !st) return st;
  if (auto st = validateIdentityAndProxy(s); !st) return st;
  if (auto st = validateSubscriptions(s); !st) return st;
  return validatePeerFilter(s);
}

const ProxyPreset* FindProxyPresetByName(const std::vector<ProxyPreset>& presets,
                                         std::string_view name) {
  name = TrimSpace(name);
  if (name.empty()) return nullptr;
  for (const auto& p : presets) {
    if (TrimSpace(p.Name) == name) return &p;
  }
  return nullptr;
}

Status ValidateBTProxySettings(const std::vector<ProxyPreset>& presets, const BTSettings& s) {
  std::string_view name = TrimSpace(s.ProxyPreset);
  if (name.empty()) {
    if (s.PreventDirectConnections) return Fail(Errorf("启用 BT 防直连前必须选择代理预设"));
    return Ok();
  }
  const ProxyPreset* preset = FindProxyPresetByName(presets, name);
  if (preset == nullptr) return Fail(Errorf("BT 代理预设不存在: {}", name));
  if (!s.PreventDirectConnections) return Ok();
  // Only a SOCKS5 proxy can carry every kind of BitTorrent connection, so
  // strict mode accepts nothing else.
  if (preset->Type != ProxyType::kSOCKS5) {
    return Fail(Errorf("BT 防直连模式仅支持 SOCKS5 代理预设"));
  }
  std::string_view address = TrimSpace(preset->Address);
  if (address.empty() || address.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return Fail(Errorf("BT SOCKS5 代理地址无效"));
  }
  if (!inRange(preset->Port, 1, kMaxListenPort)) {
    return Fail(Errorf("BT SOCKS5 代理端口必须在 1 到 65535 之间"));
  }
  if (preset->Username.empty() != preset->Password.empty()) {
    return Fail(Errorf("BT SOCKS5 用户名和密码必须同时填写或同时留空"));
  }
  if (preset->Username.size() > kMaxSOCKS5CredentialBytes ||
      preset->Password.size() > kMaxSOCKS5CredentialBytes) {
    return Fail(Errorf("BT SOCKS5 用户名和密码不能超过 255 字节"));
  }
  return Ok();
}

}  // namespace qorv::config
