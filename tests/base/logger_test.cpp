#include "base/logger.h"

#include <gtest/gtest.h>

namespace qorv {
namespace {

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
