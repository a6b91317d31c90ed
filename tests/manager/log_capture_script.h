#pragma once
// What the log-capture child process writes once its capture runs, and the
// app_log lines that must come out of it. Shared by the child and the test
// that checks its output.

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "manager/log_capture.h"

namespace qorv::manager::testing {

// How the child writes one segment.
enum class Via {
  kStdoutFd,  // write(2) on fd 1
  kStderrFd,  // write(2) on fd 2
  kStdio,     // fputs on stdout, no explicit flush
  kLogger,    // Logf of `bytes` (the logger adds its time stamp and "\n")
};

struct ScriptWrite {
  Via via;
  std::string bytes;
};

struct CaptureScript {
  std::vector<ScriptWrite> writes;
  // The app_log texts in order, and whether each is a "[DEBUG]" line.
  struct Line {
    std::string text;
    bool debug = false;
  };
  std::vector<Line> lines;

  std::vector<std::string> Expected(bool with_debug) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (with_debug || !l.debug) out.push_back(l.text);
    }
    return out;
  }
};

// The child writes these after the script, each once the previous one has
// come back as app_log: after the second, everything before it is settled.
inline constexpr const char* kEndMarker = "<<end>>";
inline constexpr const char* kSyncMarker = "<<sync>>";
inline constexpr const char* kStartLine = "[Manager] 系统标准输出捕获已启动";

inline std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lines longer than a pipe read, Chinese text cut in the middle of its
// characters, both streams, stdio, the logger, blanks and debug lines.
inline CaptureScript FullScript() {
  CaptureScript s;
  // ~11 KB in 1,000-byte writes: every write ends inside a character.
  const std::string long_line = "[Test] " + Repeat("下载管理器日志捕获", 400);
  for (size_t at = 0; at < long_line.size(); at += 1000) {
    std::string segment = long_line.substr(at, 1000);
    if (at + 1000 >= long_line.size()) segment += "\n";
    s.writes.push_back({Via::kStdoutFd, segment});
  }
  s.lines.push_back({long_line});

  // Many short lines in one write of ~9 KB: the reads cut them anywhere.
  std::string burst;
  for (int i = 0; i < 300; ++i) {
    std::string line = fmt::format("第 {} 行：中文内容 ok", i);
    burst += line + "\n";
    s.lines.push_back({line});
  }
  s.writes.push_back({Via::kStderrFd, burst});

  s.writes.push_back({Via::kLogger, "[Persistence] 加载任务失败: 磁盘已满"});
  s.lines.push_back({"[Persistence] 加载任务失败: 磁盘已满"});
  s.writes.push_back({Via::kStdoutFd, "2024/05/06 仅日期前缀的行\n"});
  s.lines.push_back({"仅日期前缀的行"});
  s.writes.push_back({Via::kStdoutFd, "   \t带空白的行  \r\n\n  \n\t\n"});
  s.lines.push_back({"带空白的行"});
  s.writes.push_back({Via::kLogger, "[DEBUG][Dial] 调试信息 127.0.0.1"});
  s.lines.push_back({"[DEBUG][Dial] 调试信息 127.0.0.1", true});
  s.writes.push_back({Via::kStderrFd, "raw [DEBUG] line on stderr\n"});
  s.lines.push_back({"raw [DEBUG] line on stderr", true});
  s.writes.push_back({Via::kStdio, "来自 stdio 的行\n"});
  s.lines.push_back({"来自 stdio 的行"});

  // A line that never seems to end: it goes out in bounded segments, each cut
  // before a character (every character here is 3 bytes).
  const size_t chars = 34'134;
  const std::string endless = Repeat("长", chars);
  for (size_t at = 0; at < endless.size(); at += 4096) {
    s.writes.push_back({Via::kStdoutFd, endless.substr(at, 4096)});
  }
  s.writes.push_back({Via::kStdoutFd, "\n"});
  const size_t first_segment = LogLineAssembler::kMaxPendingLine / 3 * 3;
  s.lines.push_back({endless.substr(0, first_segment)});
  s.lines.push_back({endless.substr(first_segment)});
  return s;
}

// Two lines: each one makes a throwing emitter panic (a slow path: the
// panic line carries a symbolised stack).
inline CaptureScript ShortScript() {
  CaptureScript s;
  s.writes.push_back({Via::kStdoutFd, "第一行\n"});
  s.lines.push_back({"第一行"});
  s.writes.push_back({Via::kLogger, "[Test] 第二行"});
  s.lines.push_back({"[Test] 第二行"});
  return s;
}

}  // namespace qorv::manager::testing
