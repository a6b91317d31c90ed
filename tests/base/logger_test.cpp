#include "base/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorv {
namespace {

// Whatever a caller formats into a line, a URL password reaches neither the
// output nor a subscriber (the UI's log drawer is one).
TEST(LoggerTest, EveryLineLeavesWithURLPasswordsMasked) {
  std::vector<std::string> written;
  Logger::Get().SetWriter([&](std::string_view text) { written.emplace_back(text); });
  Logger::Get().SetTimestamps(false);
  {
    LogCapture capture;
    Logf("[BT WebSeed] 连接失败: url={} proxy={}", "http://seed:s3cret@127.0.0.1:8080/f",
         "socks5://p:pw@127.0.0.1:1080");
    Logger::Get().Print("[FTP] login ftp://user:secret@127.0.0.1:2121/a\n");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[BT WebSeed] 连接失败: url=http://seed:xxxxx@127.0.0.1:8080/f proxy=socks5://p:xxxxx@127.0.0.1:1080");
    EXPECT_EQ(lines[1], "[FTP] login ftp://user:xxxxx@127.0.0.1:2121/a");
  }
  Logger::Get().SetWriter(nullptr);
  Logger::Get().SetTimestamps(true);
  ASSERT_EQ(written.size(), 2u);
  for (const auto& text : written) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
  }
  EXPECT_EQ(written[1], "[FTP] login ftp://user:xxxxx@127.0.0.1:2121/a\n");
}

}  // namespace
}  // namespace qorv
