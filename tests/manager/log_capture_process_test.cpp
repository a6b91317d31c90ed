// The log capture of a GUI-mode manager, in a child process of its own
// (the capture takes over the process's standard streams): every line
// reaches the UI whole, the old standard output gets every byte unchanged,
// a throwing emitter cannot feed its own failures back in, and when the
// capture cannot start the streams keep working as before.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/json.h"
#include "log_capture_script.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "qorv_paths/QORV_LOG_CAPTURE_CHILD.h"

namespace qorv::manager::testing {
namespace {

struct ChildRun {
  int exit_code = -1;
  std::string output;               // the child's old standard output (and error)
  std::vector<std::string> events;  // its app_log texts
};

ChildRun runChild(const std::string& mode, const std::string& log_level) {
  qorv::testing::TempDir dir;
  const std::string events = dir.File("events.json");
  const std::string output = dir.File("output.txt");
  ChildRun run;
  {
    qorv::testing::Subprocess child({QORV_LOG_CAPTURE_CHILD, dir.path(), events, log_level, mode},
                                    output);
    // A capture that feeds on itself or stalls hangs the child: fail, not hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(270);
    while (child.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child.Running()) {
      child.Stop(SIGKILL);
      ADD_FAILURE() << "the child hung";
    }
    run.exit_code = child.Wait();
  }
  run.output = ReadFile(output).value_or("");
  auto text = ReadFile(events);
  if (text && !text->empty()) run.events = Json::parse(*text).get<std::vector<std::string>>();
  return run;
}

bool isTimestampAt(const std::string& s, size_t at) {
  static constexpr const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (at + 20 > s.size()) return false;
  for (size_t i = 0; i < 20; ++i) {
    char c = s[at + i];
    bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Lists stay readable when long: the first difference, not the whole list.
void expectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(got.size(), want.size());
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g != got.end() || w != want.end()) {
    ADD_FAILURE() << "first difference at line " << (g - got.begin()) << ": got \""
                  << (g != got.end() ? g->substr(0, 200) : "<none>") << "\", want \""
                  << (w != want.end() ? w->substr(0, 200) : "<none>") << "\"";
  }
}

std::vector<std::string> withMarkers(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kStartLine);
  lines.push_back(kEndMarker);
  lines.push_back(kSyncMarker);
  return lines;
}

TEST(LogCaptureProcessTest, EveryLineReachesTheUIWholeAndTheOldStdoutGetsEveryByte) {
  const CaptureScript script = FullScript();
  struct Case {
    const char* log_level;
    bool debug_lines;
  };
  for (const Case& c : {Case{"info", false}, Case{"debug", true}}) {
    SCOPED_TRACE(c.log_level);
    ChildRun run = runChild("full", c.log_level);
    ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
    expectSameLines(run.events, withMarkers(script.Expected(c.debug_lines)));

    // From the start line on, the old standard output holds exactly what was
    // written, the logger's lines with their time stamps.
    const std::string start = std::string(kStartLine) + "\n";
    size_t at = run.output.find(start);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 20u);
    EXPECT_TRUE(isTimestampAt(run.output, at - 20));
    at += start.size();
    for (size_t i = 0; i < script.writes.size(); ++i) {
      const ScriptWrite& w = script.writes[i];
      std::string want = w.bytes;
      if (w.via == Via::kLogger) {
        ASSERT_TRUE(isTimestampAt(run.output, at)) << "write " << i;
        at += 20;
        want += "\n";
      }
      ASSERT_EQ(run.output.compare(at, want.size(), want), 0) << "write " << i << " at byte " << at;
      at += want.size();
    }
    const std::string markers = std::string(kEndMarker) + "\n" + kSyncMarker + "\n";
    EXPECT_EQ(run.output.compare(at, markers.size(), markers), 0);
  }
}

TEST(LogCaptureProcessTest, AThrowingEmitterNeverFeedsItsOwnFailuresBackIntoTheCapture) {
  const CaptureScript script = ShortScript();
  ChildRun run = runChild("throwing", "info");
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  // Every line was offered once and the capture lived on to the markers; no
  // panic line came round as a captured line.
  expectSameLines(run.events, withMarkers(script.Expected(false)));
  // Each failure shows once on the old standard output: the start line and
  // the script's lines, the markers do not throw.
  EXPECT_EQ(count(run.output, "[Panic] emitter down"), 1 + script.lines.size());
}

TEST(LogCaptureProcessTest, WhenTheCaptureCannotStartTheStreamsStayAsTheyWere) {
  ChildRun run = runChild("cannot-start", "info");
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(count(run.output, "[Manager] 系统标准输出捕获启动失败"), 1u) << run.output;
  EXPECT_EQ(count(run.output, kStartLine), 0u);
  EXPECT_EQ(count(run.output, "写在未捕获的输出上\n"), 1u);
}

TEST(LogCaptureProcessTest, AReaderThatDiesGivesTheStreamsBackToTheOldStdout) {
  ChildRun run = runChild("reader-dies", "info");
  // A write into the abandoned pipe would have blocked the child or ended
  // it by SIGPIPE.
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  EXPECT_EQ(count(run.output, "[Panic] sink down"), 1u);
  EXPECT_EQ(count(run.output, "写在捕获结束之后\n"), 1u);
  EXPECT_EQ(count(run.output, "[Test] 捕获结束后的日志\n"), 1u);
}

TEST(LogCaptureProcessTest, TheProgramsEndDrainsThePipeAndGivesTheStreamsBack) {
  ChildRun run = runChild("ends", "info");
  ASSERT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  EXPECT_EQ(count(run.output, "捕获中的一行\n"), 1u) << run.output;
  EXPECT_EQ(count(run.output, "结束前的最后一行\n"), 1u) << run.output;
  EXPECT_EQ(count(run.output, "写在捕获结束之后\n"), 1u) << run.output;
}

}  // namespace
}  // namespace qorv::manager::testing
