#pragma once
// The browser extension's takeover filter: a whitelist and a blacklist of
// rules over a download's URL, domain, URL path, extension or file name, and
// the order the two lists are consulted in. The system keeps, normalises,
// validates and serves the filter; the extension applies it. Plain records
// in AppSettings::ExtensionTakeoverFilter; no locks, no I/O.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::config {

inline constexpr std::string_view kTakeoverListWhitelist = "whitelist";
inline constexpr std::string_view kTakeoverListBlacklist = "blacklist";

// One rule. Value holds one or more alternatives separated by commas; a
// "regex" alternative is RE2 syntax. "domain_suffix" only with target
// "domain". ID is unique within its list.
struct ExtensionTakeoverFilterRule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Target;    // url, domain, url_path, extension, file_name
  std::string Operator;  // equals, contains, wildcard, regex, domain_suffix
  std::string Value;
  bool CaseSensitive = false;
  bool operator==(const ExtensionTakeoverFilterRule&) const = default;
};

struct ExtensionTakeoverFilterSettings {
  int64_t SchemaVersion = 0;  // at least 1 after normalisation
  std::string UpdatedAt;      // RFC 3339, set by whoever changes the filter
  std::vector<std::string> ListOrder;  // both list names once each after normalisation
  bool WhitelistEnabled = false;
  bool BlacklistEnabled = false;
  std::vector<ExtensionTakeoverFilterRule> Whitelist;
  std::vector<ExtensionTakeoverFilterRule> Blacklist;
  bool operator==(const ExtensionTakeoverFilterSettings&) const = default;
};

Json ToJson(const ExtensionTakeoverFilterRule& r);
Json ToJson(const ExtensionTakeoverFilterSettings& s);
void DecodeValue(const Json& j, ExtensionTakeoverFilterRule& out, DecodeErrors& errs,
                 std::string_view key);
void DecodeValue(const Json& j, ExtensionTakeoverFilterSettings& out, DecodeErrors& errs,
                 std::string_view key);

// Schema 1, no update time, "blacklist" before "whitelist", both lists off
// and empty.
ExtensionTakeoverFilterSettings DefaultExtensionTakeoverFilterSettings();
// "blacklist", "whitelist"; a new list on every call.
std::vector<std::string> DefaultExtensionTakeoverFilterListOrder();

// Raises the schema to at least 1 and repairs the list order; the rules are
// not touched. A null filter is left alone. Never fails.
void NormalizeExtensionTakeoverFilterSettings(ExtensionTakeoverFilterSettings* s);

// Validates a normalised copy: the whitelist, then the blacklist; the first
// broken rule wins. Never changes `s`.
Status ValidateExtensionTakeoverFilterSettings(const ExtensionTakeoverFilterSettings& s);

// The alternatives of a rule value: split at ",", trimmed, empties dropped.
std::vector<std::string> SplitExtensionTakeoverFilterRuleValue(std::string_view value);

// Exact word tests; case and blanks count.
bool ValidExtensionTakeoverFilterTarget(std::string_view target);
bool ValidExtensionTakeoverFilterOperator(std::string_view op);

namespace detail {
// Keeps the known names in the user's order, each once, and appends the
// missing ones ("blacklist" first).
std::vector<std::string> normalizeExtensionTakeoverFilterListOrder(
    const std::vector<std::string>& order);
// Validates one list; `list_name` is its display name ("白名单", "黑名单").
Status validateExtensionTakeoverFilterRules(std::string_view list_name,
                                            std::span<const ExtensionTakeoverFilterRule> rules);
}  // namespace detail

}  // namespace qorv::config
