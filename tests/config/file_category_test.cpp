#include "config/file_category.h"

#include <gtest/gtest.h>

#include "config/user_regex.h"

namespace qorv::config {
namespace {

FileCategoryCondition cond(std::string target, std::string op, std::string value, bool cs = false) {
  return {std::move(target), std::move(op), std::move(value), cs};
}

FileCategoryRule rule(std::string name, std::string mode, std::vector<FileCategoryCondition> conds,
                      bool enabled = true) {
  return {"r-" + name, std::move(name), enabled, std::move(mode), std::move(conds)};
}

FileCategoryRule okRule() { return rule("R", "any", {cond("extension", "equals", "zip")}); }

FileCategory cat(std::string id, std::string name, bool enabled, std::string path,
                 std::vector<FileCategoryRule> rules) {
  return {std::move(id), std::move(name), enabled, std::move(path), std::move(rules)};
}

// A valid category named "Docs" with one rule "R" holding `c`.
std::vector<FileCategory> withCondition(FileCategoryCondition c) {
  return {cat("docs", "Docs", true, "", {rule("R", "all", {std::move(c)})})};
}

std::string regexError(std::string_view pattern, bool cs) {
  auto re = CompileUserRegex(pattern, cs);
  return re ? "" : re.error().Message();
}

TEST(FileCategoryTest, DefaultsValidateAndHoldTheirLists) {
  auto d = DefaultFileCategories();
  EXPECT_TRUE(ValidateFileCategories(d));
  ASSERT_EQ(d.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& c : d) {
    ids.push_back(c.ID);
    EXPECT_TRUE(c.SavePath.empty());
    for (const auto& r : c.Rules) {
      EXPECT_TRUE(r.Enabled);
      for (const auto& k : r.Conditions) EXPECT_FALSE(k.CaseSensitive);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"compressed", "programs", "documents", "music", "video",
                                           "images", "rule-demo"}));
  EXPECT_FALSE(d[6].Enabled);
  ASSERT_EQ(d[6].Rules.size(), 5u);
  ASSERT_EQ(d[0].Rules.size(), 3u);
  EXPECT_EQ(d[0].Rules[1].Conditions.size(), 4u);
  EXPECT_EQ(d[0].Rules[2].Conditions[0].Value, R"(^.+\.(r|z)\d{2}$)");
  size_t sizes[] = {41, 43, 66, 32, 33, 60};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(d[i].Rules[0].Conditions.size(), sizes[i]) << d[i].ID;
    EXPECT_EQ(d[i].Rules[0].ConditionMode, "any");
  }
  EXPECT_EQ(d[0].Rules[0].Conditions.back().Value, "pak");
  EXPECT_EQ(d[5].Rules[0].Conditions.back().Value, "emf");
}

TEST(FileCategoryTest, EachRuleHasItsMessage) {
  struct Case {
    const char* name;
    std::vector<FileCategory> cats;
    std::string want;  // empty: passes
  };
  FileCategory ok = cat("docs", "Docs", true, "", {okRule()});
  std::vector<Case> cases = {
      {"blank id names position", {ok, cat(" ", "X", true, "", {})}, "第 2 个分类 ID 不能为空"},
      {"duplicate trimmed id", {ok, cat(" docs ", "X", true, "", {})}, R"(分类 ID "docs" 重复)"},
      {"ids differ in case", {ok, cat("DOCS", "X", true, "", {})}, ""},
      {"blank name", {cat("a", "  ", true, "", {})}, "第 1 个分类名称不能为空"},
      {"relative path when enabled", {cat("a", " Docs ", true, "dl/docs", {})},
       R"(分类 "Docs" 的默认目录必须是绝对路径)"},
      {"relative path when disabled", {cat("a", "Docs", false, "dl/docs", {})}, ""},
      {"absolute path", {cat("a", "Docs", true, " /dl/docs ", {})}, ""},
      {"mode in capitals", {cat("a", "Docs", true, "", {rule("R", "ALL", {cond("url", "equals", "x")})})},
       R"(分类 "Docs" 的规则 "R" 条件组合无效: ALL)"},
      {"empty mode", {cat("a", "Docs", true, "", {rule("R", "", {cond("url", "equals", "x")})})}, ""},
      {"no condition", {cat("a", "Docs", true, "", {rule("R", "any", {})})},
       R"(分类 "Docs" 的规则 "R" 至少需要一个条件)"},
      {"disabled rule skipped",
       {cat("a", "Docs", true, "", {rule("R", "bad", {cond("nope", "nope", "")}, false)})}, ""},
      {"final_url target", withCondition(cond("final_url", "contains", "x")), ""},
      {"target in capitals", withCondition(cond("URL", "equals", "x")),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件匹配目标无效: URL)"},
      {"unknown operator", withCondition(cond("url", "like", "x")),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件操作符无效: like)"},
      {"blank value", withCondition(cond("url", "equals", "  ")),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件匹配值不能为空)"},
      {"broken regex, case-insensitive", withCondition(cond("file_name", "regex", "(abc")),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件正则无效: )" + regexError("(abc", false)},
      {"broken regex, case-sensitive", withCondition(cond("file_name", "regex", "(abc", true)),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件正则无效: )" + regexError("(abc", true)},
      {"blank rule name is its position",
       {cat("a", "Docs", true, "", {okRule(), rule(" ", "any", {})})},
       R"(分类 "Docs" 的规则 "第 2 条规则" 至少需要一个条件)"},
      {"disabled category rules still checked",
       {cat("a", "Docs", false, "", {rule("R", "any", {cond("url", "like", "x")})})},
       R"(分类 "Docs" 的规则 "R" 第 1 个条件操作符无效: like)"},
      // First failure wins.
      {"name before path", {cat("a", "", true, "rel", {})}, "第 1 个分类名称不能为空"},
      {"target before operator", withCondition(cond("x", "y", "")),
       R"(分类 "Docs" 的规则 "R" 第 1 个条件匹配目标无效: x)"},
      {"earlier category first", {cat("a", "A", true, "rel", {}), cat("", "B", true, "", {})},
       R"(分类 "A" 的默认目录必须是绝对路径)"},
  };
  for (const auto& c : cases) {
    auto st = ValidateFileCategories(c.cats);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(FileCategoryTest, RegexErrorKeepsCompilerCause) {
  auto st = ValidateFileCategories(withCondition(cond("file_name", "regex", "a[")));
  ASSERT_FALSE(st);
  ASSERT_EQ(st.error().Causes().size(), 1u);
  EXPECT_FALSE(st.error().Causes()[0].Message().empty());
}

TEST(FileCategoryTest, CaseInsensitiveRegexCannotEscapeItsGroup) {
  // Wrapped in "(?i:" ... ")" this would compile as "(?i:a)(" + ")".
  EXPECT_FALSE(CompileUserRegex("a)(", false));
  auto re = CompileUserRegex("^demo\\.ZIP$", false);
  ASSERT_TRUE(re);
  EXPECT_TRUE(RE2::FullMatch("Demo.zip", **re));
  auto cs = CompileUserRegex("^demo\\.ZIP$", true);
  ASSERT_TRUE(cs);
  EXPECT_FALSE(RE2::FullMatch("Demo.zip", **cs));
}

TEST(FileCategoryTest, ExtensionRuleCleansExtensions) {
  constexpr std::string_view exts[] = {"  .TAR ", ".", "gz"};
  auto r = detail::extensionRule("id", "name", exts);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.ConditionMode, "any");
  ASSERT_EQ(r.Conditions.size(), 3u);
  EXPECT_EQ(r.Conditions[0], cond("extension", "equals", "tar"));
  EXPECT_EQ(r.Conditions[1].Value, "");
  EXPECT_EQ(r.Conditions[2].Value, "gz");
}

TEST(FileCategoryTest, JsonRoundTripKeepsKeyOrder) {
  auto d = DefaultFileCategories();
  Json j = ToJson(d[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "save_path", "rules"}));
  FileCategory back;
  DecodeErrors errs;
  DecodeValue(j, back, errs, "file_categories");
  EXPECT_TRUE(errs.Ok());
  EXPECT_EQ(back, d[0]);
}

}  // namespace
}  // namespace qorv::config
