#include "manager/panic_safe.h"

#include <fmt/format.h>

#include "base/panic_safe.h"

namespace qorv::manager {

void withRecover(const std::string& name, const PanicHandler& on_panic,
                 const std::function<void()>& body) {
  auto st = RunSafe(name, body);
  if (!st && on_panic) on_panic(st.error());
}

void goSafe(std::string name, PanicHandler on_panic, std::function<void()> body) {
  RunSafeDetached(std::move(name), std::move(body), std::move(on_panic));
}

std::string workerTaskName(std::string_view task_id) { return fmt::format("下载任务 {}", task_id); }
std::string emitTaskName(std::string_view event) { return fmt::format("事件发送 {}", event); }

}  // namespace qorv::manager
