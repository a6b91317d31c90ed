#pragma once
// A tracker of the tests' own, for what opentracker cannot be made to do:
// an HTTP or HTTPS announce server (Beast; the certificate comes from the
// fixture CA) and a BEP 15 UDP responder on the same port number, both
// answering from scripted handlers: failure reasons, oversized replies,
// any interval and min interval, peers6 and dictionary peers, slow or no
// answers, redirects, error actions and dropped datagrams. Every announce
// and connection is recorded.
//
// Runs on one thread of its own, started by the constructor and joined by
// the destructor; handlers run on it. Accessors are thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorv::testing {

// One announce as the fixture received it.
struct FixtureAnnounce {
  std::string transport;  // "http", "https" or "udp"
  std::string path;       // HTTP only
  std::string query;      // HTTP only: the raw query
  std::map<std::string, std::string> params;  // HTTP only: decoded query
  std::string user_agent;                     // HTTP only
  std::string info_hash;                      // 20 raw bytes
  std::string peer_id;                        // 20 raw bytes
  int64_t downloaded = 0, left = 0, uploaded = 0;
  int event = 0;  // BEP 15 numbering
  int32_t key = 0, numwant = 0;
  uint16_t port = 0;
  std::string source;  // "ip:port" of the sender
};

// The answer to one HTTP announce.
struct FixtureHTTPReply {
  int status = 200;
  std::string body;      // usually BencodeDict(...)
  std::string location;  // set: a Location header
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer; the connection stays open until the client goes
};

// The answer to one UDP announce.
struct FixtureUDPReply {
  enum class Kind { kAnnounce, kError, kDrop } kind = Kind::kAnnounce;
  int32_t interval = 1800;
  int32_t leechers = 0;
  int32_t seeders = 0;
  std::string peers;    // compact entries of the exchange's family
  std::string message;  // kError

  static FixtureUDPReply Drop() {
    FixtureUDPReply r;
    r.kind = Kind::kDrop;
    return r;
  }
};

class FixtureTracker {
 public:
  struct Options {
    std::string ip = "127.0.0.1";  // "::1" for IPv6
    bool tls = false;
    // Drop every nth datagram the UDP side receives (0: none).
    int udp_drop_every = 0;
  };
  FixtureTracker();
  explicit FixtureTracker(Options options);
  ~FixtureTracker();
  FixtureTracker(const FixtureTracker&) = delete;
  FixtureTracker& operator=(const FixtureTracker&) = delete;

  using HTTPHandler = std::function<FixtureHTTPReply(const FixtureAnnounce&)>;
  using UDPHandler = std::function<FixtureUDPReply(const FixtureAnnounce&)>;
  // The defaults answer interval 1800 and no peers.
  void OnHTTP(HTTPHandler handler);
  void OnUDP(UDPHandler handler);

  int port() const { return port_; }
  // "http(s)://ip:port" + path.
  std::string URL(const std::string& path = "/announce") const;
  std::string UDPURL() const;

  std::vector<FixtureAnnounce> Announces() const;
  bool WaitForAnnounces(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Connections() const { return connections_.load(); }
  int OpenConnections() const { return open_connections_.load(); }
  bool WaitForOpenConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int UDPConnects() const { return udp_connects_.load(); }
  int UDPDatagrams() const { return udp_datagrams_.load(); }
  // The source "ip:port" of the last datagram received.
  std::string LastUDPSource() const;

  struct Impl;

 private:
  friend struct Impl;
  void record(FixtureAnnounce a);

  Options options_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> open_connections_{0};
  std::atomic<int> udp_connects_{0};
  std::atomic<int> udp_datagrams_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FixtureAnnounce> announces_;  // guarded by mu_
  HTTPHandler http_;                        // guarded by mu_
  UDPHandler udp_;                          // guarded by mu_
  std::string last_udp_source_;             // guarded by mu_
  std::unique_ptr<Impl> impl_;              // after the state its handlers touch
  std::thread thread_;
};

// Bencode helpers for replies.
struct BValue;
using BDict = std::map<std::string, BValue>;
struct BValue {
  enum class Kind { kInt, kString, kList, kDict } kind = Kind::kInt;
  int64_t i = 0;
  std::string s;
  std::vector<BValue> list;
  std::map<std::string, BValue> dict;
  BValue(int64_t v) : kind(Kind::kInt), i(v) {}
  BValue(int v) : kind(Kind::kInt), i(v) {}
  BValue(std::string v) : kind(Kind::kString), s(std::move(v)) {}
  BValue(const char* v) : kind(Kind::kString), s(v) {}
  BValue(std::vector<BValue> v) : kind(Kind::kList), list(std::move(v)) {}
  BValue(BDict v) : kind(Kind::kDict), dict(std::move(v)) {}
};
std::string Bencode(const BValue& v);

// Compact peer entries: 6 bytes per IPv4 peer, 18 per IPv6 peer.
std::string CompactPeer(const std::string& ip, int port);

}  // namespace qorv::testing
