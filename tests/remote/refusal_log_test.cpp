// Refusal lines are limited to one per reason per window, and the line after
// a quiet spell says how many it stands for.
#include "remote/refusal_log.h"

#include <gtest/gtest.h>

#include "base/logger.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLogTest, OneLinePerReasonPerWindowWithTheCountLeftOut) {
  RefusalLog::Clock::time_point now{};
  LogCapture logs;
  {
    RefusalLog log(1s, [&] { return now; });
    for (int i = 0; i < 1000; ++i) log.Note("token", "[Aria2RPC] Token 鉴权失败");
    log.Note("ws", "[ExtensionAPI] WebSocket 连接建立失败: a");  // another reason has its own window
    now += 999ms;
    log.Note("token", "[Aria2RPC] Token 鉴权失败");
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"[Aria2RPC] Token 鉴权失败",
                                                      "[ExtensionAPI] WebSocket 连接建立失败: a"}));
    now += 1ms;
    log.Note("token", "[Aria2RPC] Token 鉴权失败");
    now += 5s;
    log.Note("token", "[Aria2RPC] Token 鉴权失败");  // nothing left out since the last line
    log.Note("ws", "[ExtensionAPI] WebSocket 连接建立失败: b");
    log.Note("ws", "[ExtensionAPI] WebSocket 连接建立失败: c");
    log.Note("ws", "[ExtensionAPI] WebSocket 连接建立失败: d");
  }
  // Destroyed with two "ws" lines left out: the last of them is written
  // with their count.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[Aria2RPC] Token 鉴权失败",
                              "[ExtensionAPI] WebSocket 连接建立失败: a",
                              "[Aria2RPC] Token 鉴权失败（另有 1000 次同类记录已省略）",
                              "[Aria2RPC] Token 鉴权失败",
                              "[ExtensionAPI] WebSocket 连接建立失败: b",
                              "[ExtensionAPI] WebSocket 连接建立失败: d（另有 2 次同类记录已省略）",
                          }));
}

}  // namespace
}  // namespace qorv::remote
