/*
 * Connects launch arguments and page events to the broker. HandleExternalBTArgs puts a parsed
 * source or its error text in the queue; the broker hands it on through the function from
 * OpenBTSourceEmitter, and the page's answers come back through the handlers set by
 * ConnectExternalSourceEvents. Dropped files bypass the queue and are emitted straight away.
 */
#include "ui/external_source_events.h"

#include <algorithm>

#include "base/logger.h"
#include "base/quote.h"
#include "ui/dropped_files.h"

namespace qorv::ui {

bool HandleExternalBTArgs(LaunchBroker& broker, const std::vector<std::string>& args, const std::string& cwd) {
  auto parsed = ParseExternalBTSourceArgs(args, cwd);
  if (!parsed) {
    if (!broker.Enqueue(ExternalBTLaunch{.error = parsed.error().Message()})) {
      Logf("[Main] 外部 BT 错误提示已去重或待处理队列已满");
    }
    return true;
  }
  if (!*parsed) return false;
  // A refusal is only logged and the result stays true, so a second launch repeating the same link
  // still requests activation.
  if (!broker.Enqueue(std::move(**parsed))) Logf("[Main] 外部 BT 来源已去重或待处理队列已满");
  return true;
}

void HandleSecondInstance(LaunchBroker& broker, ActivationController& activation,
                          const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> args;
  // An empty argv must skip this, because begin() + 1 would then lie past the end.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  const bool source = HandleExternalBTArgs(broker, args, cwd);
  const bool autostart = std::find(argv.begin(), argv.end(), "--autostart") != argv.end();
  if (!autostart || source) {
    Logf("[Main] 检测到第二实例启动，外部 BT 来源: {}", source);
    activation.Request();
  } else {
    Logf("[Main] 检测到自动启动二次拉起，保持当前窗口状态不变");
  }
}

LaunchBroker::Emitter OpenBTSourceEmitter(BridgeCore& core) {
  // Emit's result goes back to the broker, which requeues the entry on false and waits for the
  // next SetReady(true).
  return [&core](const ExternalBTLaunch& launch) { return core.Emit(std::string(kEventOpenBTSource), ToJson(launch)); };
}

void ConnectExternalSourceEvents(BridgeCore& core, LaunchBroker& broker) {
  core.OnPageEvent(std::string(kEventSourceReady), [&broker](const Json&) { broker.SetReady(true); });
  core.OnPageEvent(std::string(kEventSourceNotReady), [&broker](const Json&) { broker.SetReady(false); });
  core.OnPageEvent(std::string(kEventSourceConsumed), [&broker](const Json& data) {
    // A payload that is not a string becomes an empty id, which Acknowledge refuses.
    const std::string id = data.is_string() ? data.get<std::string>() : std::string();
    if (!broker.Acknowledge(id)) {
      Logf("[Main] 忽略无效或过期的外部 BT 来源确认: {}", Quote(id));
    } else {
      // The page has shown the source (or its error): the line a user's log
      // gives when a link "did nothing".
      Logf("[Main] 页面已接收外部 BT 来源: {}", Quote(id));
    }
  });
}

void EmitDroppedFiles(BridgeCore& core, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  core.Emit(std::string(kEventFilesDropped), ToJson(ClassifyDroppedTaskFiles(paths)));
}

}  // namespace qorv::ui
