#include "manager/panic_safe.h"

#include <fmt/format.h>

namespace qorv::manager {

std::string workerTaskName(std::string_view task_id) { return fmt::format("下载任务 {}", task_id); }
std::string emitTaskName(std::string_view event) { return fmt::format("事件发送 {}", event); }

}  // namespace qorv::manager
