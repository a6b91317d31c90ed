#pragma once
// The first steps of a desktop launch, before anything that needs a window
// or the data folder: the launch broker and the activation controller, the
// launch's own external BitTorrent source queued, and the hand-over. A
// second launch gives its arguments, working directory and activation
// token to the running instance and ends here with the exit status it got;
// the first instance listens for later launches, which reach the broker
// and the controller (HandleSecondInstance) on the listener's thread.
//
// Ownership: GuiApplication takes it over at its start and keeps it for
// the life of the process. The listener is the last member, so it stops
// (and its thread is joined) before the broker and the controller it feeds
// go away. Threads: Begin on the entry's thread, before any other thread
// that must not see the stop signals starts; the rest from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/handover.h"
#include "ui/activation_controller.h"
#include "ui/launch_broker.h"

namespace qorv::app {

class DesktopLaunch {
 public:
  // `args` are the launch's arguments after the program path (the test
  // carrier's switch left out) and `cwd` its working directory, for its
  // own source; `launch` is what a running instance is handed.
  static std::unique_ptr<DesktopLaunch> Begin(const std::vector<std::string>& args, const std::string& cwd,
                                              const shell::LaunchHandover& launch,
                                              const shell::HandoverOptions& options = {});
  // Without a hand-over: only the broker, the controller and the source.
  static std::unique_ptr<DesktopLaunch> WithoutHandover(const std::vector<std::string>& args, const std::string& cwd);

  ~DesktopLaunch();
  DesktopLaunch(const DesktopLaunch&) = delete;
  DesktopLaunch& operator=(const DesktopLaunch&) = delete;

  // Set: a running instance took the launch (or refused it); exit with it.
  std::optional<int> HandedOver() const { return exit_code_; }
  // Whether the launch's own arguments carried a source or an unusable one.
  bool HasSource() const { return has_source_; }
  ui::LaunchBroker& Broker() { return broker_; }
  ui::ActivationController& Activation() { return activation_; }
  // The listener's socket; empty without one.
  std::string SocketPath() const;

  // A second launch that reached this instance: its source to the broker,
  // and the window up unless it was a launch at login without a source.
  void OnSecondLaunch(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& activation_token = {});
  // The activation token of the latest second launch that carried one,
  // taken once (for the window it brings up); empty without one.
  std::string TakeActivationToken();
  // Closes the listener and waits for a launch it is handing in. Idempotent.
  void StopListening();

 private:
  DesktopLaunch(const std::vector<std::string>& args, const std::string& cwd);

  ui::LaunchBroker broker_;
  std::mutex token_mu_;  // leaf
  std::string activation_token_;  // guarded by token_mu_
  ui::ActivationController activation_;
  bool has_source_ = false;
  std::optional<int> exit_code_;
  // Last: destroyed first, since its handler feeds the two above.
  std::unique_ptr<shell::HandoverServer> server_;
};

}  // namespace qorv::app
