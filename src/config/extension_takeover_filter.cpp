#include "config/extension_takeover_filter.h"

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "config/user_regex.h"

namespace qorv::config {

namespace {

using std::string_view_literals::operator""sv;

constexpr auto kTargets = std::array{"url"sv, "domain"sv, "url_path"sv, "extension"sv,
                                     "file_name"sv};
constexpr auto kOperators = std::array{"equals"sv, "contains"sv, "wildcard"sv, "regex"sv,
                                       "domain_suffix"sv};
constexpr int64_t kFilterSchemaVersion = 1;

Status validateRule(const std::string& label, const ExtensionTakeoverFilterRule& r) {
  if (!ValidExtensionTakeoverFilterTarget(r.Target)) {
    return Fail(Errorf("{}匹配目标无效: {}", label, r.Target));
  }
  if (!ValidExtensionTakeoverFilterOperator(r.Operator)) {
    return Fail(Errorf("{}匹配方式无效: {}", label, r.Operator));
  }
  std::string_view value = TrimSpace(r.Value);
  auto alternatives = SplitExtensionTakeoverFilterRuleValue(value);
  if (value.empty() || alternatives.empty()) return Fail(Errorf("{}匹配值不能为空", label));
  if (r.Operator == "regex") {
    for (const auto& alt : alternatives) {
      // The extension applies the case switch itself; the pattern must
      // compile as written.
      auto re = CompileUserRegex(alt, true);
      if (!re) return Fail(Wrapf("{}正则无效: {}", label, re.error()));
    }
  }
  if (r.Operator == "domain_suffix" && r.Target != "domain") {
    return Fail(Errorf("{}域名后缀匹配只能用于域名目标", label));
  }
  return Ok();
}

}  // namespace

Json ToJson(const ExtensionTakeoverFilterRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["enabled"] = r.Enabled;
  j["target"] = r.Target;
  j["operator"] = r.Operator;
  j["value"] = r.Value;
  j["case_sensitive"] = r.CaseSensitive;
  return j;
}

Json ToJson(const ExtensionTakeoverFilterSettings& s) {
  Json j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  j["updated_at"] = s.UpdatedAt;
  j["list_order"] = s.ListOrder;
  j["whitelist_enabled"] = s.WhitelistEnabled;
  j["blacklist_enabled"] = s.BlacklistEnabled;
  j["whitelist"] = ListToJson(s.Whitelist);
  j["blacklist"] = ListToJson(s.Blacklist);
  return j;
}

void DecodeValue(const Json& j, ExtensionTakeoverFilterRule& r, DecodeErrors& errs,
                 std::string_view key) {
  if (!ExpectObject(j, errs, key, "ExtensionTakeoverFilterRule")) return;
  ReadField(j, "id", r.ID, errs);
  ReadField(j, "name", r.Name, errs);
  ReadField(j, "enabled", r.Enabled, errs);
  ReadField(j, "target", r.Target, errs);
  ReadField(j, "operator", r.Operator, errs);
  ReadField(j, "value", r.Value, errs);
  ReadField(j, "case_sensitive", r.CaseSensitive, errs);
}

void DecodeValue(const Json& j, ExtensionTakeoverFilterSettings& s, DecodeErrors& errs,
                 std::string_view key) {
  if (!ExpectObject(j, errs, key, "ExtensionTakeoverFilterSettings")) return;
  ReadField(j, "schema_version", s.SchemaVersion, errs);
  ReadField(j, "updated_at", s.UpdatedAt, errs);
  ReadField(j, "list_order", s.ListOrder, errs);
  ReadField(j, "whitelist_enabled", s.WhitelistEnabled, errs);
  ReadField(j, "blacklist_enabled", s.BlacklistEnabled, errs);
  ReadField(j, "whitelist", s.Whitelist, errs);
  ReadField(j, "blacklist", s.Blacklist, errs);
}

std::vector<std::string> DefaultExtensionTakeoverFilterListOrder() {
  return {std::string(kTakeoverListBlacklist), std::string(kTakeoverListWhitelist)};
}

ExtensionTakeoverFilterSettings DefaultExtensionTakeoverFilterSettings() {
  ExtensionTakeoverFilterSettings s;
  s.SchemaVersion = kFilterSchemaVersion;
  s.ListOrder = DefaultExtensionTakeoverFilterListOrder();
  return s;
}

void NormalizeExtensionTakeoverFilterSettings(ExtensionTakeoverFilterSettings* s) {
  if (!s) return;
  if (s->SchemaVersion < kFilterSchemaVersion) s->SchemaVersion = kFilterSchemaVersion;
  s->ListOrder = detail::normalizeExtensionTakeoverFilterListOrder(s->ListOrder);
  // Null rule lists decode as empty vectors, so both lists are always
  // written as arrays; nothing to repair there.
}

Status ValidateExtensionTakeoverFilterSettings(const ExtensionTakeoverFilterSettings& s) {
  ExtensionTakeoverFilterSettings copy = s;
  NormalizeExtensionTakeoverFilterSettings(&copy);
  if (auto st = detail::validateExtensionTakeoverFilterRules("白名单", copy.Whitelist); !st) {
    return st;
  }
  return detail::validateExtensionTakeoverFilterRules("黑名单", copy.Blacklist);
}

std::vector<std::string> SplitExtensionTakeoverFilterRuleValue(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view part = TrimSpace(value.substr(pos, comma - pos));
    if (!part.empty()) out.emplace_back(part);
    pos = comma + 1;
  }
  return out;
}

bool ValidExtensionTakeoverFilterTarget(std::string_view target) {
  return std::find(kTargets.begin(), kTargets.end(), target) != kTargets.end();
}

bool ValidExtensionTakeoverFilterOperator(std::string_view op) {
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

namespace detail {

std::vector<std::string> normalizeExtensionTakeoverFilterListOrder(
    const std::vector<std::string>& order) {
  if (order.empty()) return DefaultExtensionTakeoverFilterListOrder();
  std::vector<std::string> out;
  auto taken = [&](std::string_view name) {
    return std::find(out.begin(), out.end(), name) != out.end();
  };
  for (const auto& entry : order) {
    std::string_view name = TrimSpace(entry);
    if ((name == kTakeoverListWhitelist || name == kTakeoverListBlacklist) && !taken(name)) {
      out.emplace_back(name);
    }
  }
  for (auto name : {kTakeoverListBlacklist, kTakeoverListWhitelist}) {
    if (!taken(name)) out.emplace_back(name);
  }
  return out;
}

Status validateExtensionTakeoverFilterRules(std::string_view list_name,
                                            std::span<const ExtensionTakeoverFilterRule> rules) {
  std::vector<std::string_view> seen_ids;
  for (size_t i = 1; i <= rules.size(); ++i) {
    const auto& r = rules[i - 1];
    std::string label = fmt::format("{}第 {} 条规则", list_name, i);
    std::string_view id = TrimSpace(r.ID);
    if (id.empty()) return Fail(Errorf("{} ID 不能为空", label));
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) {
      return Fail(Errorf("{} ID 重复: {}", label, id));
    }
    seen_ids.push_back(id);
    if (TrimSpace(r.Name).empty()) return Fail(Errorf("{}名称不能为空", label));
    if (auto st = validateRule(label, r); !st) return st;
  }
  return Ok();
}

}  // namespace detail

}  // namespace qorv::config
