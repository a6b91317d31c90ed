#pragma once
// Headless mode: Qorv as a download service driven over the aria2-style
// JSON-RPC server, with no window, tray, UI events, notifications or log
// capture. Everything it prints goes to standard output and error, not to
// the logger. Runs on the main thread; the servers and downloads run on
// their own threads meanwhile.

#include <string>

#include "base/error.h"
#include "config/app_settings.h"

namespace qorv::app {

// Blocks the stop signals (SIGINT, SIGTERM, and SIGHUP unless it is
// ignored) in the calling thread. The entry calls it before it starts any
// thread: every thread inherits the mask, so a stop signal that arrives
// while start-up is still under way waits for runCLIMode instead of
// killing the process through a thread that does not block it (one that a
// library started before main is covered by stop_signals.h).
void BlockCLIStopSignals();

// Runs until SIGINT, SIGTERM or SIGHUP, each a clean stop. An error means
// exit status 1.
Status runCLIMode();

// "host:port", "[v6]:port"; an empty host is 127.0.0.1 (not trimmed).
std::string formatCLIRPCAddress(const std::string& listen_ip, int64_t port);

// The texts of the mode, split out so they can be checked.
std::string cliRPCDisabledGuide(const std::string& settings_path);
std::string cliStartupInfo(const config::AppSettings& settings);
// One line for the standard error stream when no token is set: the server
// runs but refuses every call until one is set in the settings file.
std::string cliNoTokenWarning(const std::string& settings_path);

}  // namespace qorv::app
