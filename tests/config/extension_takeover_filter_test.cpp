#include "config/extension_takeover_filter.h"

#include <gtest/gtest.h>

#include "config/user_regex.h"

namespace qorv::config {
namespace {

using Order = std::vector<std::string>;

ExtensionTakeoverFilterRule rule(std::string id, std::string target, std::string op,
                                 std::string value, bool enabled = true) {
  return {std::move(id), "rule " + id, enabled, std::move(target), std::move(op), std::move(value),
          false};
}

TEST(ExtensionTakeoverFilterTest, ListOrderKeepsKnownNamesOnce) {
  struct Case {
    Order in, want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {"blacklist", "whitelist"}},
           {{"whitelist"}, {"whitelist", "blacklist"}},
           {{"Whitelist"}, {"blacklist", "whitelist"}},
           {{"whitelist", "other", " whitelist "}, {"whitelist", "blacklist"}},
           {{" blacklist", "whitelist"}, {"blacklist", "whitelist"}},
       }) {
    EXPECT_EQ(detail::normalizeExtensionTakeoverFilterListOrder(c.in), c.want);
  }
}

TEST(ExtensionTakeoverFilterTest, NormalizeRaisesSchemaAndLeavesRules) {
  for (auto [in, want] : {std::pair<int64_t, int64_t>{0, 1}, {-3, 1}, {5, 5}}) {
    ExtensionTakeoverFilterSettings s;
    s.SchemaVersion = in;
    s.Whitelist = {rule("", "bad", "bad", "")};
    NormalizeExtensionTakeoverFilterSettings(&s);
    EXPECT_EQ(s.SchemaVersion, want);
    EXPECT_EQ(s.ListOrder, (Order{"blacklist", "whitelist"}));
    EXPECT_EQ(s.Whitelist.size(), 1u);
  }
  NormalizeExtensionTakeoverFilterSettings(nullptr);
}

TEST(ExtensionTakeoverFilterTest, NullRuleListsAreWrittenAsArrays) {
  ExtensionTakeoverFilterSettings s;
  DecodeErrors errs;
  DecodeValue(Json::parse(R"({"schema_version":1,"whitelist":null,"blacklist":null})"), s, errs,
              "extension_takeover_filter");
  EXPECT_TRUE(errs.Ok());
  NormalizeExtensionTakeoverFilterSettings(&s);
  Json j = ToJson(s);
  EXPECT_EQ(j["whitelist"], Json::array());
  EXPECT_EQ(j["blacklist"], Json::array());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Order{"schema_version", "updated_at", "list_order", "whitelist_enabled",
                         "blacklist_enabled", "whitelist", "blacklist"}));
}

TEST(ExtensionTakeoverFilterTest, DefaultsValidate) {
  auto d = DefaultExtensionTakeoverFilterSettings();
  EXPECT_EQ(d.SchemaVersion, 1);
  EXPECT_EQ(d.ListOrder, (Order{"blacklist", "whitelist"}));
  EXPECT_FALSE(d.WhitelistEnabled);
  EXPECT_FALSE(d.BlacklistEnabled);
  EXPECT_TRUE(ValidateExtensionTakeoverFilterSettings(d));
}

TEST(ExtensionTakeoverFilterTest, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::vector<ExtensionTakeoverFilterRule> white, black;
    std::string want;  // empty: passes
  };
  auto named = [](ExtensionTakeoverFilterRule r, std::string name) {
    r.Name = std::move(name);
    return r;
  };
  auto ok = rule("a", "domain", "equals", "example.com");
  std::string bad_re = CompileUserRegex("(x", true).error().Message();
  std::vector<Case> cases = {
      {"blank id even when disabled", {rule(" ", "url", "equals", "x", false)}, {},
       "白名单第 1 条规则 ID 不能为空"},
      {"duplicate id names second rule", {ok, rule(" a ", "url", "equals", "x")}, {},
       "白名单第 2 条规则 ID 重复: a"},
      {"same id in both lists", {ok}, {ok}, ""},
      {"blank name", {named(ok, "  ")}, {}, "白名单第 1 条规则名称不能为空"},
      {"target with leading blank", {rule("a", " url", "equals", "x")}, {},
       "白名单第 1 条规则匹配目标无效:  url"},
      {"operator in capitals", {rule("a", "url", "Regex", "x")}, {},
       "白名单第 1 条规则匹配方式无效: Regex"},
      {"value of commas and blanks", {rule("a", "url", "contains", " , ,")}, {},
       "白名单第 1 条规则匹配值不能为空"},
      {"second regex alternative broken", {}, {rule("a", "url", "regex", "^a$, (x")},
       "黑名单第 1 条规则正则无效: " + bad_re},
      {"domain suffix on url", {rule("a", "url", "domain_suffix", "example.com")}, {},
       "白名单第 1 条规则域名后缀匹配只能用于域名目标"},
      {"domain suffix on domain", {rule("a", "domain", "domain_suffix", "example.com")}, {}, ""},
      // First failure wins.
      {"whitelist before blacklist", {rule("a", "url", "like", "x")}, {rule("", "", "", "")},
       "白名单第 1 条规则匹配方式无效: like"},
      {"target before operator", {rule("a", "host", "like", "")}, {},
       "白名单第 1 条规则匹配目标无效: host"},
  };
  for (const auto& c : cases) {
    auto s = DefaultExtensionTakeoverFilterSettings();
    s.Whitelist = c.white;
    s.Blacklist = c.black;
    auto st = ValidateExtensionTakeoverFilterSettings(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ExtensionTakeoverFilterTest, ValidationDoesNotChangeTheFilter) {
  ExtensionTakeoverFilterSettings s;
  s.ListOrder = {"Whitelist", "junk"};
  auto before = s;
  EXPECT_TRUE(ValidateExtensionTakeoverFilterSettings(s));
  EXPECT_EQ(s, before);
}

TEST(ExtensionTakeoverFilterTest, SplitDropsEmptyAlternatives) {
  EXPECT_EQ(SplitExtensionTakeoverFilterRuleValue(" a , ,b,,"), (Order{"a", "b"}));
  EXPECT_TRUE(SplitExtensionTakeoverFilterRuleValue(" , ").empty());
  EXPECT_EQ(SplitExtensionTakeoverFilterRuleValue("x"), (Order{"x"}));
}

}  // namespace
}  // namespace qorv::config
