#include "manager/log_capture.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"

namespace qorv::manager {
namespace {

bool wholeUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    DecodeRune(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

std::vector<std::string> feedInReads(const std::string& stream, const std::vector<size_t>& cuts) {
  LogLineAssembler lines;
  std::vector<std::string> out;
  auto on_line = [&](std::string_view l) { out.emplace_back(l); };
  size_t at = 0;
  for (size_t cut : cuts) {
    lines.Feed(std::string_view(stream).substr(at, cut - at), on_line);
    at = cut;
  }
  lines.Feed(std::string_view(stream).substr(at), on_line);
  return out;
}

TEST(LogLineAssemblerTest, LinesComeOutWholeWhereverTheReadsCutThem) {
  const std::string stream = "[Manager] 第一行\n\n  中文与 ASCII 混排  \n[DEBUG] 末行\n未完";
  const std::vector<std::string> want = {"[Manager] 第一行", "", "  中文与 ASCII 混排  ",
                                         "[DEBUG] 末行"};
  EXPECT_EQ(feedInReads(stream, {}), want);
  // Two reads cut at every byte, then one read per byte.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(feedInReads(stream, {cut}), want);
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(feedInReads(stream, every), want);
}

TEST(LogLineAssemblerTest, AnEndlessLineGoesOutInBoundedSegmentsCutBeforeACharacter) {
  LogLineAssembler lines;
  std::vector<std::string> out;
  auto on_line = [&](std::string_view l) { out.emplace_back(l); };
  // 2-byte and 3-byte characters, so the bound falls inside one.
  const std::string unit = "é长";
  std::string sent;
  while (sent.size() < 3 * LogLineAssembler::kMaxPendingLine) {
    lines.Feed(unit, on_line);
    sent += unit;
    ASSERT_LE(lines.Pending(), LogLineAssembler::kMaxPendingLine);
  }
  lines.Feed("\n", on_line);
  ASSERT_GE(out.size(), 3u);
  std::string joined;
  for (const auto& segment : out) {
    EXPECT_LE(segment.size(), LogLineAssembler::kMaxPendingLine);
    // Whole characters only: a cut never falls inside one.
    EXPECT_TRUE(wholeUTF8(segment));
    joined += segment;
  }
  EXPECT_EQ(joined, sent);
  EXPECT_EQ(lines.Pending(), 0u);
}

TEST(AppLogTextTest, TrimsStripsTheLoggerDateAndDropsDebugLinesAtInfo) {
  struct Case {
    const char* line;
    const char* log_level;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"2024/05/06 12:34:56 [Persistence] 加载任务失败: 磁盘已满", "info",
       "[Persistence] 加载任务失败: 磁盘已满"},
      {"  2024/05/06 12:34:56    [Manager] 空白在前后  \r", "info", "[Manager] 空白在前后"},
      {"2024/05/06 仅日期", "info", "仅日期"},
      {"  没有日期的行\t", "info", "没有日期的行"},
      // Not the logger's shape: kept as they are.
      {"2024-05-06 12:34:56 dashes", "info", "2024-05-06 12:34:56 dashes"},
      {"2024/05/06", "info", "2024/05/06"},
      {"   \t ", "info", std::nullopt},
      {"", "debug", std::nullopt},
      {"2024/05/06 12:34:56 [DEBUG][Dial] 127.0.0.1", "info", std::nullopt},
      {"2024/05/06 12:34:56 [DEBUG][Dial] 127.0.0.1", "debug", "[DEBUG][Dial] 127.0.0.1"},
      {"x [DEBUG] anywhere", "INFO", "x [DEBUG] anywhere"},
      {"x [DEBUG] anywhere", "info", std::nullopt},
      // Lines written straight to the streams carry no URL password either.
      {"2024/05/06 12:34:56 fetch ftp://user:secret@127.0.0.1:21/a.iso", "info",
       "fetch ftp://user:xxxxx@127.0.0.1:21/a.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(appLogText(c.line, c.log_level), c.want);
  }
}

}  // namespace
}  // namespace qorv::manager
