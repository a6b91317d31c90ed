#pragma once
// The manager's panic-safe starter: background work and a few callbacks run
// so that an escaping exception becomes the error "<name> panic: <what>"
// and the log line "[Panic] <what>\n<stack>" instead of ending the process.
// Built on base's RunSafe/RunSafeDetached; callable from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_set.h"

namespace qorv::manager {

using ::qorv::PanicHandler;  // base/thread_set.h

// Runs body on the calling thread; a panic is logged, handed to `on_panic`
// (when given) and then withRecover returns as if body had returned.
void withRecover(const std::string& name, const PanicHandler& on_panic,
                 const std::function<void()>& body);
// Starts body on a new background thread under withRecover; never waits.
void goSafe(std::string name, PanicHandler on_panic, std::function<void()> body);

// Task names of the manager's background work, as they appear in the
// panic error and its log line.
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
