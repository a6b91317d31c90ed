// A first instance for the hand-over's process tests: it listens as the GUI
// start-up does and, for every launch handed over, prints the launch and
// what the launch broker hands to the page. Lines on standard output:
//   listening <socket path>
//   launch <the launch's JSON>
//   open_bt_source <the event's data>
// Runs until SIGTERM or SIGINT.
//
//   qorv_handover_peer [--fake-peer-uid N] [--read-timeout-ms N]
// The folder is the runtime folder ($XDG_RUNTIME_DIR).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "shell/handover.h"
#include "ui/activation_controller.h"
#include "ui/external_source_events.h"
#include "ui/launch_broker.h"

namespace {

std::mutex out_mu;

void printLine(std::string_view tag, std::string_view text) {
  std::lock_guard lock(out_mu);
  std::fprintf(stdout, "%.*s %.*s\n", static_cast<int>(tag.size()), tag.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorv;
  shell::HandoverOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--fake-peer-uid") {
      options.peer_uid = [value](int) { return std::optional<uid_t>(static_cast<uid_t>(value)); };
    } else if (flag == "--read-timeout-ms") {
      options.read_timeout = std::chrono::milliseconds(value);
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ui::LaunchBroker broker;
  ui::ActivationController activation;
  activation.SetHandler([] { printLine("activate", "{}"); });
  broker.SetEmitter([](const ui::ExternalBTLaunch& e) {
    printLine("open_bt_source", ui::ToJson(e).dump());
    return true;
  });
  broker.SetReady(true);

  auto claim = shell::HandOverOrListen(shell::CurrentLaunch(argc, argv),
                                       [&](shell::LaunchHandover launch) {
                                         printLine("launch", shell::EncodeHandover(launch));
                                         ui::HandleSecondInstance(broker, activation, launch.argv, launch.cwd);
                                         // Confirmed at once, as a page would after its dialog.
                                         if (auto f = broker.InFlight()) broker.Acknowledge(f->delivery_id);
                                       },
                                       options);
  if (!claim) {
    std::fprintf(stderr, "handover peer: %s\n", claim.error().Message().c_str());
    return 2;
  }
  if (!claim->server) {
    std::fprintf(stderr, "handover peer: another instance already listens\n");
    return 3;
  }
  printLine("listening", claim->server->SocketPath());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
