#include "downloader/retry_gosafe.h"

#include <sstream>

#include <boost/stacktrace.hpp>

#include "base/panic_safe.h"
#include "base/logger.h"

namespace qorv::downloader {

void goSafe(std::string name, std::function<void()> fn) { RunSafeDetached(std::move(name), std::move(fn)); }

void recoverAsLog(const std::string& name, const std::function<void()>& body) { (void)RunSafe(name, body); }

Error recoverAsError(const std::string& name, Error* target, const std::function<void()>& body) {
  Status st = RunSafe(name, body);
  if (st) return Error();
  if (target && !*target) *target = st.error();
  return st.error();
}

Error panicError(std::string_view name, std::string_view value) {
  Error err = Errorf("{} panic: {}", name, value);
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  Logf("[Panic] {}\n{}", err, stack.str());
  return err;
}

}  // namespace qorv::downloader
