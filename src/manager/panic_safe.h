#pragma once
// The names of the manager's background work and callbacks, as they appear
// in a panic error ("<name> panic: <what>") and its "[Panic]" log line. The
// guard itself is base's RunSafe (base/panic_safe.h); withRecover and goSafe
// are call-throughs to it kept for their remaining callers.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"

namespace qorv::manager {

using ::qorv::PanicHandler;  // base/thread_set.h

// RunSafe with the panic handed to `on_panic` (when given).
inline void withRecover(const std::string& name, const PanicHandler& on_panic, const std::function<void()>& body) {
  if (Status st = RunSafe(name, body); !st && on_panic) on_panic(st.error());
}
// RunSafeDetached: for work that lasts as long as the process.
inline void goSafe(std::string name, PanicHandler on_panic, std::function<void()> body) {
  RunSafeDetached(std::move(name), std::move(body), std::move(on_panic));
}

// Task names of the manager's background work.
inline constexpr const char* kSaveTaskName = "保存任务状态";
inline constexpr const char* kMonitorTaskName = "下载状态监控";
inline constexpr const char* kLogRedirectTaskName = "日志重定向";
inline constexpr const char* kNotificationSendTaskName = "系统通知发送";
inline constexpr const char* kNotificationDebounceName = "通知防抖回调";
inline constexpr const char* kGlobalStatusCallbackName = "全局状态更新回调";
// "下载任务 <task id>": one HTTP/FTP worker.
std::string workerTaskName(std::string_view task_id);
// "事件发送 <event name>": one UI event emission.
std::string emitTaskName(std::string_view event);

}  // namespace qorv::manager
