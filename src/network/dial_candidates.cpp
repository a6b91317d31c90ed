#include "network/dial_candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/quote.h"

namespace qorv::network {

bool parseIPLiteral(std::string_view text, bool* is_v4) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (is_v4) *is_v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (is_v4) *is_v4 = std::memcmp(buf, kMapped, sizeof(kMapped)) == 0;
    return true;
  }
  return false;
}

std::vector<std::string> filterIPsByProtocol(const std::vector<std::string>& ips, std::string_view protocol) {
  std::vector<std::string> v4, v6;
  for (const auto& ip : ips) {
    bool is_v4 = false;
    if (!parseIPLiteral(ip, &is_v4)) continue;
    (is_v4 ? v4 : v6).push_back(ip);
  }
  if (protocol == "ipv4") return v4;
  if (protocol == "ipv6") return v6;
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<std::string> splitOverrideTargets(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = TrimSpace(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

Result<std::vector<std::string>> resolveOverrideCandidates(const ContextPtr& ctx, std::string_view override_text,
                                                           std::string_view protocol, const LookupFunc& lookup) {
  auto items = splitOverrideTargets(override_text);
  if (items.empty()) return Fail(Errorf("override target is empty: {}", Quote(override_text)));
  std::vector<std::string> candidates;
  Error first_err;
  auto record = [&](Error e) {
    if (!first_err.valid()) first_err = std::move(e);
  };
  auto add = [&](const std::string& ip) {
    if (std::find(candidates.begin(), candidates.end(), ip) == candidates.end()) candidates.push_back(ip);
  };
  for (const auto& item : items) {
    bool is_v4 = false;
    if (parseIPLiteral(item, &is_v4)) {
      if (protocol == "ipv4" && !is_v4) {
        record(Errorf("override IP is not IPv4: {}", item));
      } else if (protocol == "ipv6" && is_v4) {
        record(Errorf("override IP is not IPv6: {}", item));
      } else {
        add(item);
      }
      continue;
    }
    auto answer = lookup(ctx, item);
    if (!answer) {
      record(Wrapf("域名覆盖解析失败 {}: {}", item, answer.error()));
      continue;
    }
    auto filtered = filterIPsByProtocol(*answer, protocol);
    if (filtered.empty()) {
      if (protocol != "auto") {
        record(Errorf("no {} address for override host {}", protocol, item));
        continue;
      }
      filtered = *answer;
    }
    for (const auto& ip : filtered) add(ip);
  }
  if (!candidates.empty()) return candidates;
  if (first_err.valid()) return Fail(first_err);
  return Fail(Errorf("域名覆盖解析无结果: {}", override_text));
}

std::vector<std::string> filterExcludedIPs(const std::vector<std::string>& ips,
                                           const std::unordered_set<std::string>& excluded) {
  if (excluded.empty()) return ips;
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (!excluded.contains(ip)) out.push_back(ip);
  }
  return out;
}

}  // namespace qorv::network
