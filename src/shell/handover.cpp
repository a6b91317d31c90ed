/*
 * Lets the first launch of the program listen on a Unix socket, and lets later launches pass it
 * their arguments, working directory and activation token, then exit with the code its answer
 * gives. HandOverOrListen takes a file lock, tries to connect, and either sends the launch or,
 * when nobody listens, binds the socket and starts a server thread. Both directions use one frame
 * format: a 4-byte big-endian length, then JSON. The thread polls the listener, the open peers and
 * an eventfd, and alone touches the peer list. The lock must cover both the connect and the bind,
 * so that two simultaneous launches cannot both become the listener.
 */
#include "shell/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "shell/single_instance.h"

namespace qorv::shell {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kHeaderBytes = 4;
// The answer is tiny; anything longer is not ours.
constexpr size_t kMaxAnswerBytes = 4096;


// The length goes out high byte first and counts the body only. A body of 300 bytes (0x012C) gets
// the header 0, 0, 1, 44.
std::string frame(std::string_view body) {
  std::string out(kHeaderBytes, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out += body;
  return out;
}

// Needs at least 4 bytes and ignores what follows them, so it also works on a buffer that already
// holds body bytes. The cast through unsigned char matters where char is signed: byte 0xC8 would
// otherwise widen to 0xFFFFFFC8 and spoil the higher bytes.
uint32_t frameLength(std::string_view header) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The result is already framed and ready to send. The error key is present only in a refusal,
// which is where sendLaunch looks for its reason.
std::string answer(bool ok, std::string_view error = {}) {
  Json j = Json::object();
  j["ok"] = ok;
  if (!ok) j["error"] = error;
  return frame(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  // Using >= keeps one byte for the terminating NUL, which the zeroed struct supplies. With
  // Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf(ErrorCode::kInvalidInput, "启动交接套接字路径过长: {}", path));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The kernel supplies these credentials, so the peer cannot choose them in its message. nullopt
// means the owner is unknown, which acceptAll treats like a foreign user.
std::optional<uid_t> peerCredUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Writes all of `data` to a blocking socket (send time-out set); false on
// failure.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an ordinary EPIPE failure; without it SIGPIPE could end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Succeeds only with exactly n bytes; a close before that is an error. The receive time-out
// applies to each recv, not to the whole read.
Status recvAll(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // On this blocking socket EAGAIN means that SO_RCVTIMEO ran out, so it is reported as a
    // time-out.
    if (got < 0) return Fail(Error::FromErrno(errno == EAGAIN ? ETIMEDOUT : errno, "recv"));
    if (got == 0) return Fail(Error::New(ErrorCode::kUnexpectedEnd, "连接已关闭"));
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

// The flock that serialises launches; held for the life of the object.
Result<UniqueFd> lockLaunches(const std::string& dir) {
  // The lock has a file of its own because the socket file is unlinked and created anew, while a
  // flock belongs to the opened file itself. The kernel drops it when the descriptor closes, so a
  // crashed launch leaves no lock behind.
  const std::string path = dir + "/" + kHandoverLockName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  // Waits without a limit for the launch ahead; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "flock " + path));
  }
  return fd;
}

// kNone: no socket file. kStale: a file nobody listens on. kFailed: any other error.
// HandOverOrListen may take over the path only for the first two.
enum class Reach { kNone, kStale, kConnected, kFailed };

// fd is set only with kConnected, and error says something only with kFailed.
struct Connection {
  Reach reach = Reach::kNone;
  UniqueFd fd;
  Error error;
};

Connection connectTo(const std::string& path, std::chrono::milliseconds timeout) {
  Connection c;
  auto addr = unixAddress(path);
  if (!addr) return {Reach::kFailed, UniqueFd(), addr.error()};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {Reach::kFailed, UniqueFd(), Error::FromErrno(errno, "socket")};
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder in milliseconds becomes microseconds: 1500 ms gives 1 s and 500000 µs. A
  // time-out of 0 would mean waiting forever.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  // The send time-out also bounds a connect to a full backlog.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Reach::kConnected, std::move(fd), Error()};
  if (errno == ENOENT) return {Reach::kNone, UniqueFd(), Error()};
  // A socket file whose listener is gone (a crashed instance).
  if (errno == ECONNREFUSED) return {Reach::kStale, UniqueFd(), Error()};
  // A full backlog that outlasts the time-out ends here too, so a busy instance counts as failed,
  // not stale, and keeps its socket file.
  return {Reach::kFailed, UniqueFd(), Error::FromErrno(errno, "connect " + path)};
}

// The launch's message, or nullopt (logged) when it is too long to send.
std::optional<std::string> encodeForSending(const LaunchHandover& launch) {
  // The limit is on the body without its header, the same measure readFrom applies, so a message
  // that passes here is not refused there for its length.
  std::string body = EncodeHandover(launch);
  if (body.size() <= kMaxHandoverBytes) return body;
  Logf("[Main] 启动参数过长 ({} 字节，上限 {})，无法交给正在运行的实例", body.size(), kMaxHandoverBytes);
  return std::nullopt;
}

// Sends the message on a connected socket and reads the answer: the exit
// code of this launch.
int sendLaunch(int fd, const std::string& body) {
  if (!sendAll(fd, frame(body))) {
    Logf("[Main] 无法把启动参数交给正在运行的实例: {}", Error::FromErrno(errno, "send"));
    return 1;
  }
  char header[kHeaderBytes];
  std::string text;
  Status st = recvAll(fd, header, sizeof(header));
  if (st) {
    const uint32_t n = frameLength(std::string_view(header, sizeof(header)));
    // Checked before the resize, so a wrong header cannot ask for up to 4 GiB of memory.
    if (n == 0 || n > kMaxAnswerBytes) {
      st = Fail(Errorf("应答长度无效: {}", n));
    } else {
      text.resize(n);
      st = recvAll(fd, text.data(), n);
    }
  }
  // The server answers only after its handler has returned, so the receive time-out has to cover
  // the handler's run as well as the transfer.
  if (!st) {
    Logf("[Main] 正在运行的实例没有确认启动参数: {}", st.error());
    return 1;
  }
  auto reply = ParseJson(text);
  if (reply && reply->is_object()) {
    auto ok = reply->find("ok");
    // Only a JSON true counts as success; 1 or "true" falls through to the refusal below.
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) return 0;
  }
  std::string why = "无法解析的应答";
  if (reply && reply->is_object()) {
    if (auto e = reply->find("error"); e != reply->end() && e->is_string()) why = e->get<std::string>();
  }
  Logf("[Main] 正在运行的实例拒绝了启动参数: {}", why);
  return 1;
}

// Both entry points take their directory from here, so the launches meet at the same lock and
// socket.
Result<std::string> handoverDir(const HandoverOptions& options) {
  if (!options.dir.empty()) return options.dir;
  return RuntimeDir();
}

}  // namespace

// ---- the message ----

std::string EncodeHandover(const LaunchHandover& launch) {
  // Arguments and paths may be any bytes, while JSON needs UTF-8; invalid sequences are replaced
  // so that dump does not throw.
  Json j = Json::object();
  j["argv"] = launch.argv;
  j["cwd"] = launch.cwd;
  j["activation_token"] = launch.activation_token;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// argv and cwd are required, the token is optional, and unknown keys are ignored. One wrong type
// refuses the whole message, so the handler does not see a half-filled launch. An empty argv array
// is accepted.
Result<LaunchHandover> DecodeHandover(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  auto bad = [] { return Fail(Errorf(ErrorCode::kInvalidInput, "启动消息格式无效")); };
  if (!j.is_object()) return bad();
  LaunchHandover out;
  auto argv = j.find("argv");
  if (argv == j.end() || !argv->is_array()) return bad();
  for (const Json& a : *argv) {
    if (!a.is_string()) return bad();
    out.argv.push_back(a.get<std::string>());
  }
  auto cwd = j.find("cwd");
  if (cwd == j.end() || !cwd->is_string()) return bad();
  out.cwd = cwd->get<std::string>();
  if (auto t = j.find("activation_token"); t != j.end()) {
    if (!t->is_string()) return bad();
    out.activation_token = t->get<std::string>();
  }
  return out;
}

// cwd stays empty when getcwd fails, for example because the directory was removed or its path
// does not fit the buffer.
LaunchHandover CurrentLaunch(int argc, char** argv) {
  LaunchHandover out;
  for (int i = 0; i < argc; ++i) out.argv.emplace_back(argv[i]);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
    cwd.resize(std::strlen(cwd.c_str()));
    out.cwd = std::move(cwd);
  }
  // The first variable that is set and not empty wins, so the XDG token goes before the startup
  // ID.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      out.activation_token = v;
      break;
    }
  }
  return out;
}

// ---- the first instance ----

struct HandoverServer::State {
  // Set at construction.
  std::string socket_path;
  HandoverHandler handler;
  HandoverOptions options;
  // Device and inode of the socket file this server bound; the destructor compares them before it
  // unlinks the path.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  UniqueFd listen_fd;
  UniqueFd wake_fd;  // an eventfd: the destructor's stop signal

  // Atomic because the thread counts while other threads may read through Delivered and Refused.
  std::atomic<int> delivered{0};
  std::atomic<int> refused{0};
  std::thread thread;  // started last, joined by the destructor

  // Owned by the thread.
  struct Peer {
    UniqueFd fd;
    // Set once at accept and not extended by arriving data, so a peer that trickles bytes cannot
    // stay for good.
    SteadyClock::time_point deadline;
    std::string buf;  // the header, then header and body
  };
  std::vector<Peer> peers;

  void run();
  void acceptAll();
  // False when the peer is done (answered or dropped).
  bool readFrom(Peer& p);
  void refuse(Peer& p, std::string_view why);
};

void HandoverServer::State::run() {
  for (;;) {
    std::vector<pollfd> fds;
    // Slot 0 is the stop signal, slot 1 the listener, and peer i sits in slot i + 2. The peer list
    // must not change between here and the loop that reads the slots.
    fds.push_back({wake_fd.get(), POLLIN, 0});
    fds.push_back({listen_fd.get(), POLLIN, 0});
    for (const Peer& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
    // With no peers poll waits without limit; otherwise until the nearest deadline, so 1200 ms and
    // 300 ms left give 300. Rounding up keeps a remainder of 0.4 ms from becoming 0 and making the
    // loop spin. The 60-second cap merely causes an extra round.
    int timeout_ms = -1;
    const auto now = SteadyClock::now();
    for (const Peer& p : peers) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      const int ms = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll goes on: its revents are still zero and rc is not positive, so only the
    // deadlines are checked in that round.
    if (rc < 0 && errno != EINTR) {
      Logf("[Handover] poll 失败: {}", Error::FromErrno(errno, "poll"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Stopping comes before any peer work; peers still open get no answer.
    if (fds[0].revents != 0) return;
    std::vector<Peer> kept;
    const auto after = SteadyClock::now();
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool alive = true;
      // Reading comes before the deadline check, so a message that is complete by now is accepted
      // even if its time has just run out.
      if (rc > 0 && fds[i + 2].revents != 0) alive = readFrom(p);
      if (alive && after >= p.deadline) {
        Logf("[Handover] 启动消息未在 {} 毫秒内读完，连接已关闭", options.read_timeout.count());
        refuse(p, "启动消息读取超时");
        alive = false;
      }
      if (alive) kept.push_back(std::move(p));
    }
    peers = std::move(kept);
    // Accepting comes last because it appends to peers, and the new entries have no slot in fds.
    if (rc > 0 && fds[1].revents != 0) acceptAll();
  }
}

void HandoverServer::State::acceptAll() {
  for (;;) {
    UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors, say: back off so the loop cannot spin.
        Logf("[Handover] accept 失败: {}", Error::FromErrno(errno, "accept"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return;
    }
    // The peer_uid option, when set, replaces the kernel query.
    const std::optional<uid_t> uid = options.peer_uid ? options.peer_uid(fd.get()) : peerCredUid(fd.get());
    if (!uid || *uid != ::geteuid()) {
      ++refused;
      if (uid) {
        Logf("[Handover] 忽略其他用户 (uid {}) 的启动连接", *uid);
      } else {
        Logf("[Handover] 忽略无法确认用户的启动连接");
      }
      continue;  // closed unread
    }
    // Tested after the user check, so connections of other users take no place. The extra
    // connection is closed without an answer.
    if (peers.size() >= kMaxHandoverConnections) {
      ++refused;
      Logf("[Handover] 同时进行的启动连接过多，已关闭一个");
      continue;
    }
    peers.push_back(Peer{std::move(fd), SteadyClock::now() + options.read_timeout, {}});
  }
}

// Reads first the header, then the body, and returns true when the socket has no more for now;
// p.buf keeps the progress for the next call.
bool HandoverServer::State::readFrom(Peer& p) {
  char buf[16384];
  for (;;) {
    // Asks for no more than the frame still lacks. With 2 bytes buffered it wants 2 more of the
    // header; with 6 buffered and a length of 10 it wants 4 + 10 - 6 = 8. The min keeps the
    // unsigned subtraction from wrapping.
    size_t want = kHeaderBytes - std::min(kHeaderBytes, p.buf.size());
    if (p.buf.size() >= kHeaderBytes) want = kHeaderBytes + frameLength(p.buf) - p.buf.size();
    ssize_t n = ::recv(p.fd.get(), buf, std::min(want, sizeof(buf)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      ++refused;
      Logf("[Handover] 启动连接在消息完整之前关闭");
      return false;
    }
    const bool had_header = p.buf.size() >= kHeaderBytes;
    p.buf.append(buf, static_cast<size_t>(n));
    // True once per peer, when the header becomes complete, so the length is judged before any
    // body byte is buffered.
    if (!had_header && p.buf.size() >= kHeaderBytes) {
      const uint32_t len = frameLength(p.buf);
      if (len == 0 || len > kMaxHandoverBytes) {
        Logf("[Handover] 拒绝长度为 {} 字节的启动消息 (上限 {})", len, kMaxHandoverBytes);
        refuse(p, "启动消息过长");
        return false;
      }
    }
    if (p.buf.size() < kHeaderBytes || p.buf.size() < kHeaderBytes + frameLength(p.buf)) continue;
    auto launch = DecodeHandover(std::string_view(p.buf).substr(kHeaderBytes));
    if (!launch) {
      Logf("[Handover] 拒绝无法解析的启动消息: {}", launch.error());
      refuse(p, "启动消息格式无效");
      return false;
    }
    // Counted before the handler runs: a launch whose handler throws a std::exception still counts
    // as delivered and is answered with ok.
    ++delivered;
    try {
      // Runs on the server thread: until it returns no other peer is served, and the destructor's
      // join waits for it. The handler must therefore not destroy the server itself.
      if (handler) handler(std::move(*launch));
    } catch (const std::exception& e) {
      Logf("[Panic] 启动交接: {}", e.what());
    }
    // The socket's buffer is empty (the peer only wrote), so the few bytes
    // of the answer go out at once; a peer that vanished loses nothing.
    const std::string ok = answer(true);
    (void)::send(p.fd.get(), ok.data(), ok.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  }
}

// Counts and answers but does not close; the caller drops the peer. The send does not block and
// its result is ignored, so a peer that does not read cannot hold up the loop.
void HandoverServer::State::refuse(Peer& p, std::string_view why) {
  ++refused;
  const std::string no = answer(false, why);
  (void)::send(p.fd.get(), no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

HandoverServer::~HandoverServer() {
  if (!state_) return;
  const uint64_t one = 1;
  (void)::write(state_->wake_fd.get(), &one, sizeof(one));
  // The thread works on State through a raw pointer, so it must have ended before state_ is freed.
  // It is not joinable if starting it failed.
  if (state_->thread.joinable()) state_->thread.join();
  // Only our own socket file: a later first instance may have replaced it.
  struct stat st;
  if (::lstat(state_->socket_path.c_str(), &st) == 0 && st.st_dev == state_->socket_dev &&
      st.st_ino == state_->socket_ino) {
    ::unlink(state_->socket_path.c_str());
  }
}

const std::string& HandoverServer::SocketPath() const { return state_->socket_path; }
int HandoverServer::Delivered() const { return state_->delivered.load(); }
int HandoverServer::Refused() const { return state_->refused.load(); }

// Binds and listens; the caller holds the launch lock and has removed any
// stale socket file.
Result<std::unique_ptr<HandoverServer>> listenLocked(const std::string& socket_path, HandoverHandler handler,
                                                     const HandoverOptions& options) {
  auto addr = unixAddress(socket_path);
  if (!addr) return Fail(addr.error());
  auto state = std::make_unique<HandoverServer::State>();
  state->socket_path = socket_path;
  state->handler = std::move(handler);
  state->options = options;
  state->listen_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listen_fd.valid()) return Fail(Error::FromErrno(errno, "socket"));
  if (::bind(state->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(Error::FromErrno(errno, "bind " + socket_path));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(state->listen_fd.get(), 16) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(socket_path.c_str());
    return Fail(Error::FromErrno(err, "listen " + socket_path));
  }
  struct stat st;
  if (::lstat(socket_path.c_str(), &st) == 0) {
    state->socket_dev = st.st_dev;
    state->socket_ino = st.st_ino;
  }
  state->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake_fd.valid()) {
    const int err = errno;
    ::unlink(socket_path.c_str());
    return Fail(Error::FromErrno(err, "eventfd"));
  }
  std::unique_ptr<HandoverServer> server(new HandoverServer());
  // The thread gets the State, not the server object. It starts last because run reads the fields
  // without a lock; connections made since listen wait in the backlog meanwhile.
  HandoverServer::State* raw = state.get();
  server->state_ = std::move(state);
  raw->thread = std::thread([raw] { raw->run(); });
  return server;
}

// ---- a later launch ----

Result<HandoverClaim> HandOverOrListen(const LaunchHandover& launch, HandoverHandler handler,
                                       const HandoverOptions& options) {
  // The claim holds either an exit code and no server, or a server and no exit code. The lock
  // lives until return, so a second launch waits until the first one listens and then connects to
  // it.
  auto dir = handoverDir(options);
  if (!dir) return Fail(dir.error());
  const std::string socket_path = *dir + "/" + kHandoverSocketName;
  // Checked up front so that an overlong path comes back as an error; from connectTo it would look
  // like an unreachable instance and give exit code 1.
  if (auto addr = unixAddress(socket_path); !addr) return Fail(addr.error());
  auto lock = lockLaunches(*dir);
  if (!lock) return Fail(lock.error());
  Connection c = connectTo(socket_path, options.ack_timeout);
  switch (c.reach) {
    case Reach::kConnected: {
      auto body = encodeForSending(launch);
      // A launch too long to send also ends with 1; it does not become a second instance.
      return HandoverClaim{body ? sendLaunch(c.fd.get(), *body) : 1, nullptr};
    }
    case Reach::kFailed:
      // Something is there that we cannot reach; starting a second window
      // beside it would only meet the single-instance lock.
      Logf("[Main] 无法连接正在运行的实例: {}", c.error);
      return HandoverClaim{1, nullptr};
    case Reach::kStale:
    case Reach::kNone:
      break;
  }
  ::unlink(socket_path.c_str());
  auto server = listenLocked(socket_path, std::move(handler), options);
  if (!server) return Fail(server.error());
  return HandoverClaim{std::nullopt, std::move(*server)};
}

// Only hands over: it neither binds nor unlinks anything. nullopt means that no instance was
// reached, including a failed lock or connect, and leaves the next step to the caller; 0 or 1 is
// the exit code once connected.
std::optional<int> HandOverToRunningInstance(const LaunchHandover& launch, const HandoverOptions& options) {
  auto dir = handoverDir(options);
  if (!dir) return std::nullopt;
  auto lock = lockLaunches(*dir);
  if (!lock) return std::nullopt;
  Connection c = connectTo(*dir + "/" + kHandoverSocketName, options.ack_timeout);
  if (c.reach != Reach::kConnected) return std::nullopt;
  auto body = encodeForSending(launch);
  return body ? sendLaunch(c.fd.get(), *body) : 1;
}

}  // namespace qorv::shell
