#include "base/gosafe.h"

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

Status RunSafe(const std::string& name, const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    return Fail(panicError(name, std::current_exception()));
  }
}

void GoSafe(std::string name, std::function<void()> fn, std::function<void(const Error&)> on_error) {
  std::thread([name = std::move(name), fn = std::move(fn), on_error = std::move(on_error)] {
    auto st = RunSafe(name, fn);
    if (!st && on_error) on_error(st.error());
  }).detach();
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  std::thread([st = state_, name = std::move(name), fn = std::move(fn)] {
    (void)RunSafe(name, fn);
    std::lock_guard lock(st->mu);
    if (--st->running == 0) st->cv.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->running == 0; });
}

int TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace qorv
