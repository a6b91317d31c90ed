#include "config/bt_settings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qorv::config {
namespace {

// One row per boundary: the defaults with one change, and the message that
// must come out ("" for a record that passes).
struct RuleCase {
  const char* name;
  void (*mutate)(BTSettings&);
  std::string want;
};

void expectRule(const RuleCase& c) {
  BTSettings s = DefaultBTSettings();
  c.mutate(s);
  auto st = ValidateBTSettings(s);
  if (c.want.empty()) {
    EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
  } else {
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

std::vector<std::string> manyURLs(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("https://lists.example/" + std::to_string(i));
  return out;
}

const RuleCase kRuleCases[] = {
    // 1 schema
    {"schema7", [](BTSettings& s) { s.SchemaVersion = 7; }, "不支持的 BT 设置版本: 7"},
    {"schema_first_wins",
     [](BTSettings& s) {
       s.SchemaVersion = 9;
       s.ListenPort = -1;
       s.BannedPeerIPs = {"x"};
     },
     "不支持的 BT 设置版本: 9"},
    // 2 listen ip
    {"listen_ip_v6", [](BTSettings& s) { s.ListenIP = "::1"; }, ""},
    {"listen_ip_v4", [](BTSettings& s) { s.ListenIP = "0.0.0.0"; }, ""},
    {"listen_ip_bad", [](BTSettings& s) { s.ListenIP = "1.2.3"; }, R"(BT 监听 IP 无效: "1.2.3")"},
    {"listen_ip_zone", [](BTSettings& s) { s.ListenIP = "fe80::1%en0"; },
     R"(BT 监听 IP 无效: "fe80::1%en0")"},
    // 3 port
    {"port_0", [](BTSettings& s) { s.ListenPort = 0; }, ""},
    {"port_65535", [](BTSettings& s) { s.ListenPort = 65535; }, ""},
    {"port_neg", [](BTSettings& s) { s.ListenPort = -1; }, "BT 监听端口必须在 0 到 65535 之间"},
    {"port_65536", [](BTSettings& s) { s.ListenPort = 65536; }, "BT 监听端口必须在 0 到 65535 之间"},
    // 4 active tasks
    {"active_0", [](BTSettings& s) { s.MaxActiveTasks = 0; }, "BT 最大活动任务数必须在 1 到 64 之间"},
    {"active_64", [](BTSettings& s) { s.MaxActiveTasks = 64; }, ""},
    {"active_65", [](BTSettings& s) { s.MaxActiveTasks = 65; }, "BT 最大活动任务数必须在 1 到 64 之间"},
    // 5 speeds
    {"download_neg", [](BTSettings& s) { s.MaxDownloadSpeed = -1; }, "BT 下载和上传限速不能为负数"},
    {"upload_neg", [](BTSettings& s) { s.MaxUploadSpeed = -1; }, "BT 下载和上传限速不能为负数"},
    // 6 unverified window
    {"unverified_max", [](BTSettings& s) { s.MaxUnverifiedBytes = 17179869184; }, ""},
    {"unverified_over", [](BTSettings& s) { s.MaxUnverifiedBytes = 17179869185; },
     "BT 未校验数据窗口必须在 0 到 16384 MiB 之间"},
    {"unverified_neg", [](BTSettings& s) { s.MaxUnverifiedBytes = -1; },
     "BT 未校验数据窗口必须在 0 到 16384 MiB 之间"},
    // 7 per-connection upload buffer
    {"peer_request_low", [](BTSettings& s) { s.MaxPeerRequestDataPerConn = 16383; },
     "BT 单连接上传缓存必须在 16 KiB 到 64 MiB 之间"},
    {"peer_request_min", [](BTSettings& s) { s.MaxPeerRequestDataPerConn = 16384; }, ""},
    {"peer_request_max", [](BTSettings& s) { s.MaxPeerRequestDataPerConn = 67108864; }, ""},
    {"peer_request_over", [](BTSettings& s) { s.MaxPeerRequestDataPerConn = 67108865; },
     "BT 单连接上传缓存必须在 16 KiB 到 64 MiB 之间"},
    // 8 global trackers
    {"trackers_0", [](BTSettings& s) { s.MaxGlobalTrackersPerTask = 0; }, ""},
    {"trackers_257", [](BTSettings& s) { s.MaxGlobalTrackersPerTask = 257; },
     "BT 每任务全局 Tracker 上限必须在 0 到 256 之间"},
    // 9 web seeds
    {"webseed_0", [](BTSettings& s) { s.MaxWebSeedConnectionsPerTask = 0; },
     "BT 每任务 WebSeed 连接数必须在 1 到 8 之间"},
    {"webseed_8", [](BTSettings& s) { s.MaxWebSeedConnectionsPerTask = 8; }, ""},
    {"webseed_9", [](BTSettings& s) { s.MaxWebSeedConnectionsPerTask = 9; },
     "BT 每任务 WebSeed 连接数必须在 1 到 8 之间"},
    // 10 peer connections
    {"peers_4", [](BTSettings& s) { s.MaxPeerConnectionsPerTask = 4; },
     "BT 每任务 Peer 连接上限必须在 5 到 200 之间"},
    {"peers_200", [](BTSettings& s) { s.MaxPeerConnectionsPerTask = 200; }, ""},
    {"peers_201", [](BTSettings& s) { s.MaxPeerConnectionsPerTask = 201; },
     "BT 每任务 Peer 连接上限必须在 5 到 200 之间"},
    // 11 half-open per task
    {"half_open_0", [](BTSettings& s) { s.MaxHalfOpenConnectionsPerTask = 0; },
     "BT 每任务半开连接上限必须在 1 到 64 之间"},
    {"half_open_65", [](BTSettings& s) { s.MaxHalfOpenConnectionsPerTask = 65; },
     "BT 每任务半开连接上限必须在 1 到 64 之间"},
    // 12 half-open in all
    {"total_equal_per_task", [](BTSettings& s) { s.MaxTotalHalfOpenConnections = 25; }, ""},
    {"total_below_per_task", [](BTSettings& s) { s.MaxTotalHalfOpenConnections = 24; },
     "BT 全局半开连接上限必须在每任务上限和 256 之间"},
    {"total_256", [](BTSettings& s) { s.MaxTotalHalfOpenConnections = 256; }, ""},
    {"total_257", [](BTSettings& s) { s.MaxTotalHalfOpenConnections = 257; },
     "BT 全局半开连接上限必须在每任务上限和 256 之间"},
    // 13 dial rate
    {"dial_0", [](BTSettings& s) { s.PeerDialRate = 0; }, "BT Peer 拨号速率必须在 1 到 50 次/秒之间"},
    {"dial_50", [](BTSettings& s) { s.PeerDialRate = 50; }, ""},
    {"dial_51", [](BTSettings& s) { s.PeerDialRate = 51; }, "BT Peer 拨号速率必须在 1 到 50 次/秒之间"},
    // 14 seeding goals
    {"ratio_minus_one", [](BTSettings& s) { s.DefaultSeedRatio = -1; }, ""},
    {"ratio_zero_time_minus_one",
     [](BTSettings& s) {
       s.DefaultSeedRatio = 0;
       s.DefaultSeedTimeSeconds = -1;
     },
     ""},
    {"ratio_minus_half", [](BTSettings& s) { s.DefaultSeedRatio = -0.5; },
     "BT 做种比例和时长只能为 -1 或非负数"},
    {"ratio_nan", [](BTSettings& s) { s.DefaultSeedRatio = std::nan(""); },
     "BT 做种比例和时长只能为 -1 或非负数"},
    {"ratio_inf", [](BTSettings& s) { s.DefaultSeedRatio = std::numeric_limits<double>::infinity(); },
     "BT 做种比例和时长只能为 -1 或非负数"},
    {"time_minus_two", [](BTSettings& s) { s.DefaultSeedTimeSeconds = -2; },
     "BT 做种比例和时长只能为 -1 或非负数"},
    // 15 encryption
    {"encryption_case", [](BTSettings& s) { s.EncryptionMode = "Required"; },
     R"(未知 BT 加密模式: "Required")"},
    // 16 client identity
    {"profile_case", [](BTSettings& s) { s.ClientProfile = "uTorrent"; },
     R"(未知 BT 客户端身份: "uTorrent")"},
    {"profile_listed", [](BTSettings& s) { s.ClientProfile = "transmission_4_1_3"; }, ""},
    {"custom_ok",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = "-QV0100-";
       s.CustomExtendedClientVersion = "Qorv 1.0 测试";
     },
     ""},
    {"custom_no_prefix", [](BTSettings& s) { s.ClientProfile = "custom"; },
     "自定义 BT 客户端身份必须填写 BEP 20 Peer ID 前缀"},
    {"custom_prefix_21",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = std::string(21, 'A');
     },
     "自定义 BT Peer ID 前缀不能超过 20 字节"},
    {"custom_prefix_space",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = "-QV 01-";
     },
     "自定义 BT Peer ID 前缀只能包含可打印 ASCII 字符且不能包含空格"},
    {"custom_prefix_non_ascii",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = "-é-";
     },
     "自定义 BT Peer ID 前缀只能包含可打印 ASCII 字符且不能包含空格"},
    {"custom_no_version",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = std::string(20, 'A');
     },
     "自定义 BT 客户端身份必须填写 BEP 10 扩展握手版本"},
    {"custom_version_129",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = "-QV0100-";
       s.CustomExtendedClientVersion = std::string(129, 'v');
     },
     "自定义 BT 扩展握手版本不能超过 128 字节"},
    {"custom_version_c1_control",
     [](BTSettings& s) {
       s.ClientProfile = "custom";
       s.CustomBEP20Prefix = "-QV0100-";
       s.CustomExtendedClientVersion = "Qorv\xC2\x85";
     },
     "自定义 BT 扩展握手版本不能包含控制字符"},
    // 17 strict mode needs a preset
    {"strict_without_preset", [](BTSettings& s) { s.PreventDirectConnections = true; },
     "启用 BT 防直连前必须选择代理预设"},
    {"strict_with_preset",
     [](BTSettings& s) {
       s.PreventDirectConnections = true;
       s.ProxyPreset = "anything";
     },
     ""},
    // 18-20 subscriptions
    {"subscriptions_16", [](BTSettings& s) { s.TrackerSubscriptionURLs = manyURLs(16); }, ""},
    {"subscriptions_17_count_first",
     [](BTSettings& s) {
       s.TrackerSubscriptionURLs = manyURLs(17);
       s.TrackerSubscriptionURLs[0] = "udp://bad";
     },
     "BT Tracker 订阅不能超过 16 个"},
    {"subscriptions_on_none", [](BTSettings& s) { s.TrackerSubscriptionURLs.clear(); },
     "启用 BT Tracker 订阅时至少需要一个订阅地址"},
    {"subscriptions_off_none",
     [](BTSettings& s) {
       s.TrackerSubscriptionsEnabled = false;
       s.TrackerSubscriptionURLs.clear();
     },
     ""},
    {"subscription_udp",
     [](BTSettings& s) { s.TrackerSubscriptionURLs[1] = "udp://tracker.example:1337/announce"; },
     "BT Tracker 订阅地址 2 必须是有效的 HTTP(S) URL"},
    {"subscription_no_host", [](BTSettings& s) { s.TrackerSubscriptionURLs[0] = "https:///list.txt"; },
     "BT Tracker 订阅地址 1 必须是有效的 HTTP(S) URL"},
    {"subscription_bad_port",
     [](BTSettings& s) { s.TrackerSubscriptionURLs[3] = "http://lists.example:8x/a"; },
     "BT Tracker 订阅地址 4 必须是有效的 HTTP(S) URL"},
    {"subscription_upper_scheme",
     [](BTSettings& s) { s.TrackerSubscriptionURLs = {"HTTPS://user@[::1]:8443/a?b#c", "Http://h"}; },
     ""},
    // 21 peer ids
    {"peer_ids_257", [](BTSettings& s) { s.BannedPeerIDs.assign(257, "-XL"); },
     "BT 节点 ID 前缀规则不能超过 256 条"},
    {"peer_id_blank", [](BTSettings& s) { s.BannedPeerIDs = {"-XL", "  "}; },
     "BT 节点 ID 前缀第 2 条不能为空"},
    {"peer_id_20", [](BTSettings& s) { s.BannedPeerIDs = {std::string(20, 'x')}; }, ""},
    {"peer_id_21", [](BTSettings& s) { s.BannedPeerIDs = {std::string(21, 'x')}; },
     "BT 节点 ID 前缀第 1 条不能超过 20 字节"},
    {"peer_id_control", [](BTSettings& s) { s.BannedPeerIDs = {"-X\tL"}; },
     "BT 节点 ID 前缀第 1 条不能包含控制字符"},
    // 22 client names
    {"client_name_128", [](BTSettings& s) { s.BannedClientNames.push_back(std::string(128, 'k')); }, ""},
    {"client_name_129", [](BTSettings& s) { s.BannedClientNames.push_back(std::string(129, 'k')); },
     "BT 客户端名称关键字第 18 条不能超过 128 字节"},
    {"client_name_blank", [](BTSettings& s) { s.BannedClientNames = {" "}; },
     "BT 客户端名称关键字第 1 条不能为空"},
    {"client_names_257", [](BTSettings& s) { s.BannedClientNames.assign(257, "k"); },
     "BT 客户端名称关键字规则不能超过 256 条"},
    // 23-24 banned ips
    {"ips_1024", [](BTSettings& s) { s.BannedPeerIPs.assign(1024, "10.0.0.1"); }, ""},
    {"ips_1025", [](BTSettings& s) { s.BannedPeerIPs.assign(1025, "10.0.0.1"); },
     "BT 手动封禁 IP 不能超过 1024 条"},
    {"ip_bad", [](BTSettings& s) { s.BannedPeerIPs = {"10.0.0.1", "2001:db8::1", "10.0.0.0/8"}; },
     R"(BT 手动封禁 IP 第 3 条无效: "10.0.0.0/8")"},
};

TEST(ValidateBTSettings, EachRuleAtItsBoundary) {
  for (const auto& c : kRuleCases) expectRule(c);
}

TEST(ValidateBTSettings, NormaliserMakesMixedCaseProfileValid) {
  BTSettings s = DefaultBTSettings();
  s.ClientProfile = " QBitTorrent_5_2_3 ";
  EXPECT_FALSE(ValidateBTSettings(s).has_value());
  NormalizeBTSettings(&s);
  EXPECT_TRUE(ValidateBTSettings(s).has_value());
}

ProxyPreset preset(std::string name, ProxyType type, std::string address, int64_t port,
                   std::string user = "", std::string password = "") {
  return ProxyPreset{std::move(name), type, std::move(address), port, std::move(user),
                     std::move(password)};
}

TEST(ValidateBTProxySettings, Rules) {
  const std::vector<ProxyPreset> presets = {
      preset("socks", ProxyType::kSOCKS5, "127.0.0.1", 1080),
      preset("http", ProxyType::kHTTP, "127.0.0.1", 8080),
      preset("slash", ProxyType::kSOCKS5, "host/x", 1080),
      preset("backslash", ProxyType::kSOCKS5, "host\\x", 1080),
      preset("nul", ProxyType::kSOCKS5, std::string("host\0x", 6), 1080),
      preset("blank", ProxyType::kSOCKS5, "   ", 1080),
      preset("port0", ProxyType::kSOCKS5, "h", 0),
      preset("port65536", ProxyType::kSOCKS5, "h", 65536),
      preset("user_only", ProxyType::kSOCKS5, "h", 1080, "u", ""),
      preset("long_user", ProxyType::kSOCKS5, "h", 1080, std::string(256, 'u'), "p"),
      preset("max_creds", ProxyType::kSOCKS5, "h", 1080, std::string(255, 'u'), std::string(255, 'p')),
      preset(" Spaced ", ProxyType::kSOCKS5, " h ", 65535),
      preset("Upper", ProxyType::kSOCKS5, "h", 1080),
  };
  struct Case {
    const char* preset;
    bool strict;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"  ", true, "启用 BT 防直连前必须选择代理预设"},
      {"missing", false, "BT 代理预设不存在: missing"},
      {" missing ", true, "BT 代理预设不存在: missing"},
      {"http", false, ""},
      {"slash", false, ""},
      {"http", true, "BT 防直连模式仅支持 SOCKS5 代理预设"},
      {"slash", true, "BT SOCKS5 代理地址无效"},
      {"backslash", true, "BT SOCKS5 代理地址无效"},
      {"nul", true, "BT SOCKS5 代理地址无效"},
      {"blank", true, "BT SOCKS5 代理地址无效"},
      {"port0", true, "BT SOCKS5 代理端口必须在 1 到 65535 之间"},
      {"port65536", true, "BT SOCKS5 代理端口必须在 1 到 65535 之间"},
      {"user_only", true, "BT SOCKS5 用户名和密码必须同时填写或同时留空"},
      {"long_user", true, "BT SOCKS5 用户名和密码不能超过 255 字节"},
      {"max_creds", true, ""},
      {"socks", true, ""},
      {"Spaced", true, ""},
      {"upper", false, "BT 代理预设不存在: upper"},
  };
  for (const auto& c : cases) {
    BTSettings s = DefaultBTSettings();
    s.ProxyPreset = c.preset;
    s.PreventDirectConnections = c.strict;
    auto st = ValidateBTProxySettings(presets, s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.preset << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.preset << " strict=" << c.strict;
      EXPECT_EQ(st.error().Message(), c.want) << c.preset;
    }
  }
}

TEST(FindProxyPresetByName, MatchesTrimmedNamesExactly) {
  const std::vector<ProxyPreset> presets = {
      preset(" Home ", ProxyType::kSOCKS5, "a", 1),
      preset("Home", ProxyType::kHTTP, "b", 2),
  };
  const ProxyPreset* found = FindProxyPresetByName(presets, "Home  ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Address, "a");  // the first match wins
  EXPECT_EQ(FindProxyPresetByName(presets, "home"), nullptr);
  EXPECT_EQ(FindProxyPresetByName(presets, "   "), nullptr);
  EXPECT_EQ(FindProxyPresetByName({}, "Home"), nullptr);
}

}  // namespace
}  // namespace qorv::config
