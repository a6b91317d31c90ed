#include "manager/file_category_match.h"

#include <gtest/gtest.h>

namespace qorv::manager {
namespace {

using config::AppSettings;
using config::FileCategory;
using config::FileCategoryCondition;
using config::FileCategoryRule;

FileCategoryRule rule(std::string mode, std::vector<FileCategoryCondition> conditions) {
  FileCategoryRule r;
  r.ID = "r";
  r.Name = "rule";
  r.Enabled = true;
  r.ConditionMode = std::move(mode);
  r.Conditions = std::move(conditions);
  return r;
}

FileCategory category(std::string id, std::string save_path, std::vector<FileCategoryRule> rules) {
  FileCategory c;
  c.ID = id;
  c.Name = " " + id + " name ";
  c.Enabled = true;
  c.SavePath = std::move(save_path);
  c.Rules = std::move(rules);
  return c;
}

FileCategoryCondition cond(std::string target, std::string op, std::string value,
                           bool case_sensitive = false) {
  return FileCategoryCondition{std::move(target), std::move(op), std::move(value), case_sensitive};
}

AppSettings settingsWith(std::vector<FileCategory> categories) {
  AppSettings s;
  s.DefaultSavePath = "/home/u/Downloads";
  s.EnableFileCategories = true;
  s.FileCategories = std::move(categories);
  return s;
}

downloader::FileMetadata probed(std::string name, std::string final_url = {}) {
  downloader::FileMetadata m;
  m.FileName = std::move(name);
  m.FinalURL = std::move(final_url);
  return m;
}

TEST(FileCategoryMatch, ContextTakesRequestedNameAndFinalURLParts) {
  config::DownloadConfig opts;
  opts.FileName = "  Report.Final.PDF ";
  auto meta = probed("ignored.zip", " https://CDN.Example.com:8443/a%20b/c d?x=1 ");
  CategoryMatchContext ctx = buildCategoryMatchContext(" http://example.com/dl ", &opts, &meta);
  EXPECT_EQ(ctx.URL, "http://example.com/dl");
  EXPECT_EQ(ctx.FinalURL, "https://CDN.Example.com:8443/a%20b/c d?x=1");
  EXPECT_EQ(ctx.FileName, "Report.Final.PDF");
  EXPECT_EQ(ctx.Extension, "pdf");
  EXPECT_EQ(ctx.Domain, "cdn.example.com");
  EXPECT_EQ(ctx.URLPath, "/a%20b/c%20d");

  // Blank requested name: the probed one; no probe: no name at all.
  opts.FileName = "   ";
  EXPECT_EQ(buildCategoryMatchContext("u", &opts, &meta).FileName, "ignored.zip");
  CategoryMatchContext bare = buildCategoryMatchContext("http://h/x.zip", nullptr, nullptr);
  EXPECT_EQ(bare.FileName, "");
  EXPECT_EQ(bare.Extension, "");
  EXPECT_EQ(bare.Domain, "h");
  EXPECT_EQ(bare.URLPath, "/x.zip");
}

TEST(FileCategoryMatch, URLPartsOfOddURLs) {
  struct Case {
    std::string url, domain, path;
  } cases[] = {
      {"example.com/files/a.zip", "", "example.com/files/a.zip"},  // no scheme: all path
      {"http://[::1]:8080/v6", "::1", "/v6"},
      {"ftp://user:pw@Files.Example.org/pub/", "files.example.org", "/pub/"},
      {"http://bad host/x", "", ""},      // a space in the host does not parse
      {"http://h:port/x", "", ""},        // nor a port of letters
      {"http://h/%zz", "", ""},           // nor a bad escape
      {"mailto:someone", "", ""},         // opaque
      {"a:b/c", "", ""},                  // opaque with a scheme-looking start
      {":nothing", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [domain, path] = parseCategoryURLParts(c.url);
    EXPECT_EQ(domain, c.domain) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  // The request URL stands in only when the final URL gives neither part.
  auto meta = probed("f", "not a url\x01");
  CategoryMatchContext ctx = buildCategoryMatchContext("https://mirror.example/p/f", nullptr, &meta);
  EXPECT_EQ(ctx.Domain, "mirror.example");
  EXPECT_EQ(ctx.URLPath, "/p/f");
}

TEST(FileCategoryMatch, Extension) {
  struct Case {
    std::string name, ext;
  } cases[] = {{"a.tar.GZ", "GZ"}, {"name.", ""}, {".bashrc", "bashrc"}, {"dir.d/file", ""},
               {"plain", ""},      {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(detail::fileExtension(c.name), c.ext) << c.name;
}

TEST(FileCategoryMatch, Conditions) {
  auto meta = probed("Setup.ZIP", "https://dl.Example.COM:8443/files/Setup.ZIP");
  CategoryMatchContext ctx =
      buildCategoryMatchContext("https://www.Example.com:8080/get?id=1", nullptr, &meta);
  struct Case {
    FileCategoryCondition c;
    bool want;
  } cases[] = {
      {cond("extension", "equals", "ZIP"), true},
      {cond("extension", "equals", "ZIP", true), false},
      {cond(" extension ", " equals ", " zip "), true},
      {cond("file_name", "wildcard", "*.zip"), true},
      {cond("final_url", "wildcard", "*.zip"), false},  // the star does not cross "/"
      {cond("file_name", "wildcard", "Setup.[A-Z]IP", true), true},
      {cond("file_name", "wildcard", "Setup.[^Z]IP", true), false},
      {cond("file_name", "wildcard", "[unclosed"), false},
      {cond("url", "domain_suffix", ".Example.COM."), true},
      {cond("final_url", "domain_suffix", "example.com"), true},
      {cond("domain", "domain_suffix", "ample.com"), false},  // no dot before the suffix
      {cond("domain", "domain_suffix", "dl.example.com"), true},
      {cond("domain", "domain_suffix", "..."), false},
      {cond("file_name", "regex", "^setup\\.(zip|rar)$"), true},
      {cond("file_name", "regex", "^setup\\.zip$", true), false},
      {cond("url_path", "regex", "files/"), true},  // not anchored
      {cond("file_name", "regex", "("), false},
      {cond("url", "contains", "ID=1"), true},
      {cond("url", "contains", "ID=1", true), false},
      {cond("url_path", "equals", "/files/setup.zip"), true},
      {cond("file_name", "equals", "zip,rar"), false},  // no list splitting
      {cond("host", "equals", "example.com"), false},   // unknown target
      {cond("domain", "like", "example.com"), false},   // unknown operator
      {cond("domain", "equals", "  "), false},          // blank pattern
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchCategoryCondition(c.c, ctx), c.want)
        << c.c.Target << " " << c.c.Operator << " " << c.c.Value << " cs=" << c.c.CaseSensitive;
  }
  // Without a probe and a requested name, name conditions cannot match.
  CategoryMatchContext bare = buildCategoryMatchContext("https://example.com/Setup.zip", nullptr, nullptr);
  EXPECT_FALSE(matchCategoryCondition(cond("extension", "equals", "zip"), bare));
  EXPECT_FALSE(matchCategoryCondition(cond("file_name", "wildcard", "*"), bare));
}

TEST(FileCategoryMatch, Wildcards) {
  struct Case {
    std::string value, pattern;
    bool want;
  } cases[] = {
      {"a/b.zip", "*.zip", false},  {"a/b.zip", "*/*.zip", true}, {"abc", "a?c", true},
      {"a/c", "a?c", false},        {"a*c", "a\\*c", true},       {"abc", "a\\*c", false},
      {"abc", "abc\\", false},      {"a-", "a[-]", false},        {"a]", "a[]]", false},
      {"ab", "a[a-c]", true},       {"ad", "a[a-c]", false},      {"a/", "a[/]", true},
      {"配置.zip", "??.zip", true},  {"", "*", true},              {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcardCategoryMatch(c.value, c.pattern), c.want) << c.value << " ~ " << c.pattern;
  }
}

TEST(FileCategoryMatch, RuleModes) {
  CategoryMatchContext ctx = buildCategoryMatchContext("http://h/a.zip", nullptr, nullptr);
  auto yes = cond("url_path", "contains", "a.zip");
  auto no = cond("url_path", "contains", "b.zip");
  EXPECT_TRUE(matchCategoryRule(rule("any", {no, yes}), ctx));
  EXPECT_FALSE(matchCategoryRule(rule("ANY", {no, yes}), ctx));  // only exactly "any"
  EXPECT_TRUE(matchCategoryRule(rule(" any ", {no, yes}), ctx));
  EXPECT_FALSE(matchCategoryRule(rule("", {no, yes}), ctx));
  EXPECT_TRUE(matchCategoryRule(rule("all", {yes, yes}), ctx));
  EXPECT_TRUE(matchCategoryRule(rule("weird", {yes}), ctx));
}

TEST(FileCategoryMatch, FirstEnabledCategoryWins) {
  auto zip = rule("any", {cond("extension", "equals", "zip")});
  auto broken = rule("any", {cond("file_name", "regex", "[")});
  FileCategory off = category("off", "/off", {zip});
  off.Enabled = false;
  FileCategory blank_id = category(" ", "/blank", {zip});
  FileCategory no_rules_enabled = category("norule", "/norule", {zip});
  no_rules_enabled.Rules[0].Enabled = false;
  FileCategory empty_rule = category("empty", "/empty", {rule("all", {})});
  AppSettings s = settingsWith({off, blank_id, no_rules_enabled, empty_rule,
                                category("bad", "/bad", {broken}), category("first", " /first ", {zip}),
                                category("second", "/second", {zip})});
  auto meta = probed("x.zip");
  CategoryMatchContext ctx = buildCategoryMatchContext("http://h/x", nullptr, &meta);
  FileCategoryMatch m = matchFileCategory(&s, ctx);
  EXPECT_TRUE(m.Matched);
  EXPECT_EQ(m.ID, "first");
  EXPECT_EQ(m.Name, "first name");
  EXPECT_EQ(m.SavePath, "/first");

  s.EnableFileCategories = false;
  EXPECT_FALSE(matchFileCategory(&s, ctx).Matched);
  EXPECT_FALSE(matchFileCategory(nullptr, ctx).Matched);
}

TEST(FileCategoryMatch, ResolveSavePath) {
  auto zip = rule("any", {cond("extension", "equals", "zip")});
  AppSettings s = settingsWith({category("arch", "/data/archives", {zip})});
  FileCategory blank_folder = category("blank", "  ", {zip});
  AppSettings s_blank = settingsWith({blank_folder});
  AppSettings s_off = s;
  s_off.EnableFileCategories = false;
  auto meta = probed("x.zip");
  struct Case {
    const AppSettings* settings;
    std::string requested, folder;
    bool matched;
  } cases[] = {
      {&s, "", "/data/archives", true},
      {&s, " /HOME/U/downloads ", "/data/archives", true},  // the default in other case
      {&s, "/elsewhere", "/elsewhere", true},               // kept, still reported
      {&s_blank, "", "/home/u/Downloads", true},
      {&s_blank, "/x ", "/x", true},
      {&s_off, "", "/home/u/Downloads", false},
      {&s_off, "/x", "/x", false},
  };
  for (const auto& c : cases) {
    ResolvedSavePath r = resolveTaskSavePathWithSettings(*c.settings, "http://h/x", c.requested, nullptr, &meta);
    EXPECT_EQ(r.Folder, c.folder) << c.requested;
    EXPECT_EQ(r.Category.Matched, c.matched) << c.requested;
  }
}

}  // namespace
}  // namespace qorv::manager
