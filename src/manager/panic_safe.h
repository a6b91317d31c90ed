#pragma once
// The names of the manager's background work and callbacks, as they appear
// in a panic error ("<name> panic: <what>") and its "[Panic]" log line. The
// guard itself is base's RunSafe (base/panic_safe.h).

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/panic_safe.h"
#include "base/thread_set.h"

namespace qorv::manager {

using ::qorv::PanicHandler;  // base/thread_set.h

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
