/*
 * Queues the launch's own source first, then either records the exit status of a hand-over or
 * keeps a listener. Later launches come in through the listener's callback, which stores their
 * activation token under a mutex before it feeds the broker and the controller.
 */
#include "app/desktop_launch.h"

#include <utility>

#include "base/logger.h"
#include "ui/external_source_events.h"

namespace qorv::app {

// broker_ is declared before has_source_, so it is already built when this initialiser uses it.
DesktopLaunch::DesktopLaunch(const std::vector<std::string>& args, const std::string& cwd)
    : has_source_(ui::HandleExternalBTArgs(broker_, args, cwd)) {}

DesktopLaunch::~DesktopLaunch() { StopListening(); }

std::unique_ptr<DesktopLaunch> DesktopLaunch::WithoutHandover(const std::vector<std::string>& args,
                                                              const std::string& cwd) {
  return std::unique_ptr<DesktopLaunch>(new DesktopLaunch(args, cwd));
}

std::unique_ptr<DesktopLaunch> DesktopLaunch::Begin(const std::vector<std::string>& args, const std::string& cwd,
                                                    const shell::LaunchHandover& launch,
                                                    const shell::HandoverOptions& options) {
  std::unique_ptr<DesktopLaunch> d(new DesktopLaunch(args, cwd));
  // The callback outlives this function. It holds the heap object's address, which stays the same
  // when the unique_ptr is returned.
  DesktopLaunch* self = d.get();
  auto claim = shell::HandOverOrListen(
      launch, [self](shell::LaunchHandover l) { self->OnSecondLaunch(l.argv, l.cwd, l.activation_token); }, options);
  if (!claim) {
    // Without a runtime folder this instance still runs; later launches
    // then start instances of their own, which the locks turn away.
    Logf("[Main] 无法建立第二实例交接通道: {}", claim.error());
    return d;
  }
  d->exit_code_ = claim->exit_code;
  d->server_ = std::move(claim->server);
  return d;
}

std::string DesktopLaunch::SocketPath() const { return server_ ? server_->SocketPath() : std::string(); }

void DesktopLaunch::OnSecondLaunch(const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::string& activation_token) {
  // A launch without a token keeps the earlier one: after "a" and then "", the next take yields
  // "a".
  if (!activation_token.empty()) {
    std::lock_guard lock(token_mu_);
    activation_token_ = activation_token;
  }
  // Runs after the token is stored and the lock released, so a window raised by this request can
  // already take the token.
  ui::HandleSecondInstance(broker_, activation_, argv, cwd);
}

std::string DesktopLaunch::TakeActivationToken() {
  std::lock_guard lock(token_mu_);
  return std::exchange(activation_token_, {});
}

void DesktopLaunch::StopListening() { server_.reset(); }

}  // namespace qorv::app
