#pragma once
// UiWorkGate: lets the work an object hands to the UI thread (posted tasks,
// a window's hooks) run only while that object is in service. A host may
// still run a queued task, and a window may still call its closing hook,
// after the object has finished and even after it is gone; guarded work
// then does nothing and touches nothing of it.
//
// Close waits for guarded work running on another thread, so once it
// returns none runs or will run. Guarded work that closes the gate itself
// (a hook that ends the application) carries on: the lock is recursive.
// Guarded work must not wait for the thread that closes the gate.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qorv::app {

class UiWorkGate {
 public:
  UiWorkGate() : state_(std::make_shared<State>()) {}

  // `fn` guarded; once closed the call returns `when_closed`.
  template <class Fn, class R>
  auto GuardOr(R when_closed, Fn fn) const {
    return [state = state_, when_closed = std::move(when_closed), fn = std::move(fn)](auto&&... args) mutable {
      std::lock_guard lock(state->mu);
      if (state->closed) return when_closed;
      return static_cast<R>(fn(std::forward<decltype(args)>(args)...));
    };
  }
  // `fn` guarded, for work that returns nothing.
  template <class Fn>
  auto Guard(Fn fn) const {
    return [state = state_, fn = std::move(fn)](auto&&... args) mutable {
      std::lock_guard lock(state->mu);
      if (!state->closed) fn(std::forward<decltype(args)>(args)...);
    };
  }

  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }

 private:
  struct State {
    std::recursive_mutex mu;
    bool closed = false;  // guarded by mu
  };
  // Shared with every guarded call, which may outlive the gate.
  std::shared_ptr<State> state_;
};

}  // namespace qorv::app
