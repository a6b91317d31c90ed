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
  ASSERT_EQ(written.size(), 2u);
  for (const auto& text : written) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
  }
  // The output line carries its time stamp in front.
  EXPECT_TRUE(written[1].ends_with(" [FTP] login ftp://user:xxxxx@127.0.0.1:2121/a\n")) << written[1];
}

// The process log gets the debug lines whatever the window shows: a line
// of the BitTorrent discovery must be written without anything turning
// debug on first.
TEST(LoggerTest, DebugLinesReachTheProcessLogFromTheStart) {
  ASSERT_TRUE(Logger::Get().DebugEnabled());
  std::string written;
  Logger::Get().SetWriter([&](std::string_view text) { written.append(text); });
  LogCapture capture;
  Debugf("[DEBUG][BT Metadata] 开始发现: public={}", true);
  Logger::Get().SetWriter({});
  EXPECT_TRUE(capture.Contains("[DEBUG][BT Metadata] 开始发现: public=true"));
  EXPECT_NE(written.find("[DEBUG][BT Metadata] 开始发现: public=true\n"), std::string::npos) << written;
}

TEST(LoggerTest, ATestCanSilenceDebugLinesButNotOthers) {
  Logger::Get().SetDebug(false);
  LogCapture capture;
  Debugf("[DEBUG][X] hidden {}", 1);
  Logf("[X] shown {}", 2);
  Logger::Get().SetDebug(true);
  Debugf("[DEBUG][X] back {}", 3);
  EXPECT_FALSE(capture.Contains("hidden"));
  EXPECT_TRUE(capture.Contains("[X] shown 2"));
  EXPECT_TRUE(capture.Contains("[DEBUG][X] back 3"));
}

}  // namespace
}  // namespace qorv
