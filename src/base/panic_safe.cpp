#include "base/panic_safe.h"

#include <exception>
#include <sstream>
#include <thread>

#include <boost/stacktrace.hpp>

#include "base/logger.h"

namespace qorv {

namespace {
std::string describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

Error panicError(const std::string& name, std::exception_ptr ep) {
  std::string what = describe(ep);
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  Logf("[Panic] {}\n{}", what, stack.str());
  return Errorf("{} panic: {}", name, what);
}
}  // namespace

Status RunSafe(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return Ok();
  } catch (...) {
    return Fail(panicError(name, std::current_exception()));
  }
}

Status RunSafeStatus(const std::string& name, const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    return Fail(panicError(name, std::current_exception()));
  }
}

}  // namespace qorv
