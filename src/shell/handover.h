#pragma once
// The hand-over of a second GUI launch to the running one.
//
// The desktop starts `qorv <argument>` for a magnet link or a .torrent file
// whether or not Qorv runs. The first GUI instance listens on a unix socket
// in the per-user runtime folder (RuntimeDir(), 0700); a later launch
// connects, sends its arguments, its working directory and the desktop's
// activation token (without which a Wayland compositor refuses to raise the
// first instance's window), waits for the answer and exits 0. No session
// bus is needed, so this works on headless hosts and in CI too.
//
// Wire format (both ways): a 4-byte big-endian length, then that many bytes
// of JSON. A launch is {"argv": [program path, arguments...], "cwd": text,
// "activation_token": text}, at most kMaxHandoverBytes; the answer is
// {"ok": true} or {"ok": false, "error": text}. Arguments that are not
// UTF-8 travel with their bad bytes replaced.
//
// Trust: only this user's processes can reach the folder; the server checks
// the peer's user id (SO_PEERCRED) all the same and ignores any other
// user's connection without reading it. A message that is too long, not
// JSON of that form, or not complete within the read time-out is refused;
// each connection is read on its own, so a stalled one never holds up the
// next launch.
//
// Races: two launches at once are serialised by an flock on kHandoverLockName
// beside the socket; under it a launch either reaches a listening instance
// or, finding none (no socket, or a stale one whose owner is gone: it is
// removed), becomes the first instance itself and listens before it lets
// go. This is separate from the program's single-instance lock
// (single_instance.h), which keeps a GUI and a headless instance apart.
//
// Threads: HandOverOrListen and HandOverToRunningInstance block their
// caller (at most about the ack time-out). HandoverServer owns one thread
// that accepts and reads connections and runs the handler on it; it is
// joined by the destructor. The handler must not block for long: later
// launches wait for it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::shell {

// DO NOT CHANGE these names: every version of the program must meet at the
// same socket and lock.
inline constexpr const char* kHandoverSocketName = "gui.sock";
inline constexpr const char* kHandoverLockName = "gui.lock";

// A launch's whole message, JSON included; also bounds what the first
// instance reads from one connection.
inline constexpr size_t kMaxHandoverBytes = 64 * 1024;
// Connections read at once; more are closed unread until one ends.
inline constexpr size_t kMaxHandoverConnections = 8;

struct LaunchHandover {
  std::vector<std::string> argv;  // the program path first
  std::string cwd;                // the launch's own working directory
  std::string activation_token;   // XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID; may be empty
  bool operator==(const LaunchHandover&) const = default;
};

std::string EncodeHandover(const LaunchHandover& launch);
// Refuses anything but an object with an "argv" list of texts and a "cwd"
// text ("activation_token" may be missing).
Result<LaunchHandover> DecodeHandover(std::string_view json);

// This process's launch: its arguments, working directory (empty when it
// cannot be read) and the desktop's activation token.
LaunchHandover CurrentLaunch(int argc, char** argv);

// Runs in the first instance for each launch handed over.
using HandoverHandler = std::function<void(LaunchHandover launch)>;
// The user id of a connection's peer; nullopt when it cannot be read.
using PeerUidReader = std::function<std::optional<uid_t>(int fd)>;

struct HandoverOptions {
  // The folder of the socket and the lock; empty: RuntimeDir().
  std::string dir;
  // First instance: a connection's whole message must arrive within this.
  std::chrono::milliseconds read_timeout{5000};
  // Later launch: how long it waits for the first instance's answer. The
  // first instance answers at once, but may be busy starting up.
  std::chrono::milliseconds ack_timeout{30000};
  // Null: SO_PEERCRED. Tests put another user's id here, since CI runs as
  // root and cannot make a connection from another user.
  PeerUidReader peer_uid;
};

// The first instance's listener; keep it for the life of the process.
class HandoverServer {
 public:
  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

  const std::string& SocketPath() const;
  // Launches handed to the handler, and connections refused, so far.
  int Delivered() const;
  int Refused() const;

  struct State;

 private:
  friend Result<std::unique_ptr<HandoverServer>> listenLocked(const std::string& socket_path,
                                                              HandoverHandler handler,
                                                              const HandoverOptions& options);
  HandoverServer() = default;
  std::unique_ptr<State> state_;
};

// What a GUI launch does first. Either a running instance took the launch
// (exit_code 0: exit with it; 1 when it answered with a refusal or not at
// all, which is logged), or this process is the first instance and
// `server` listens for later launches, which reach `handler`. An error:
// neither is possible (no runtime folder, a socket path too long); the
// caller goes on as the first instance without a listener.
struct HandoverClaim {
  std::optional<int> exit_code;
  std::unique_ptr<HandoverServer> server;
};
Result<HandoverClaim> HandOverOrListen(const LaunchHandover& launch, HandoverHandler handler,
                                       const HandoverOptions& options = {});

// Only the first half: hands the launch to a running instance and gives the
// exit code as above; nullopt when none runs (or none can be reached).
std::optional<int> HandOverToRunningInstance(const LaunchHandover& launch, const HandoverOptions& options = {});

}  // namespace qorv::shell
