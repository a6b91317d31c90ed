/*
 * Compares the UI files built into the program with the folder they were taken from, then checks
 * which paths the lookup accepts and what the content security policy says.
 */
#include "ui/ui_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qorv::ui {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are; a file that can't be opened reads as empty.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the folder the build embedded comes back byte for byte
// (fonts and images hold every byte value, which the generated literals
// must escape), under its own path, with a quoted ETag and a type.
TEST(UIAssets, EveryEmbeddedFileComesBackByteForByte) {
  const fs::path root = QORV_UI_EMBEDDED_DIR;
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // A file assets/a.js below the root is looked up as "/assets/a.js", with forward slashes on
    // every platform.
    const std::string path = "/" + fs::relative(e.path(), root).generic_string();
    const UIAsset* a = FindUIAsset(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->path, path);
    EXPECT_TRUE(a->body == readFile(e.path())) << path;
    // Two quotes and at least one character between them.
    ASSERT_GE(a->etag.size(), 3u) << path;
    EXPECT_EQ(a->etag.front(), '"');
    EXPECT_EQ(a->etag.back(), '"');
    EXPECT_FALSE(a->content_type.empty()) << path;
  }
  // An empty folder would otherwise pass, as the loop would check nothing.
  EXPECT_GT(files, 0);
  ASSERT_NE(FindUIAsset("/index.html"), nullptr);
  EXPECT_EQ(FindUIAsset("/index.html")->content_type, "text/html; charset=utf-8");
}

TEST(UIAssets, LookupIsByExactPathOnly) {
  const UIAsset* index = FindUIAsset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(FindUIAsset("/"), index);
  const char* misses[] = {
      "",  "index.html", "/index.html?x=1", "/index.html#top", "//index.html", "/./index.html",
      "/assets/../index.html", "/../index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
      "/%69ndex.html", "/nope", "/bridge",
  };
  // The lookup decodes, resolves and folds nothing: "/%69ndex.html" misses although it decodes to
  // "/index.html".
  for (const char* p : misses) EXPECT_EQ(FindUIAsset(p), nullptr) << p;
}

TEST(UIAssets, PolicyAllowsOnlyOurOwnScriptsAndConnections) {
  const std::string_view csp = UIContentSecurityPolicy();
  // The semicolon right after 'self' matters: with a further source in script-src or connect-src
  // the text would not be found.
  for (const char* want : {"default-src 'self'", "script-src 'self';", "connect-src 'self';", "object-src 'none'",
                           "base-uri 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(want), std::string_view::npos) << want;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
}

}  // namespace
}  // namespace qorv::ui
