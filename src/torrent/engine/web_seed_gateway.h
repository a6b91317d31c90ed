#pragma once
// WebSeedGateway: the loopback HTTP/1.1 server that libtorrent's web-seed
// client talks to. libtorrent's own HTTP client cannot take our transport,
// so each task with web seeds gets one url seed on the gateway,
// "http://127.a.b.c:port/<128-bit token>/", and the gateway answers the
// engine's pipelined range GETs on each connection in order, passing each
// through the task's web-seed transport (rotation, failover, parallel
// segments, the drain, byte counting) and streaming the answer back. The
// address is random in 127/8 and the port ephemeral; the token keeps one
// task's route unguessable for others on the machine.
//
// Every ranged answer is exactly the range asked: a source's 200 of the
// whole file is cut to it, and a body that breaks off is continued from
// the next source, so one flaky mirror costs the engine nothing.
//
// Threads: one acceptor thread and one thread per connection, each
// blocking on its socket; Register and a route's Cancel from any thread.
// The gateway outlives its routes' use: the engine drops every task
// before it destroys the gateway, which then closes what is left.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "network/http_client.h"

namespace qorv::torrent {

class WebSeedGateway {
 public:
  // One task's way in. Destroying it cancels its exchanges, closes its
  // connections and removes it from the gateway.
  class Route {
   public:
    ~Route();
    // The URL the engine is given now (a folder URL).
    std::string URL() const;
    // A fresh URL for the same route, which becomes the current one; the
    // older ones keep working. libtorrent writes off a file for a web seed
    // after one bad piece of it, and forgets that only for a new URL.
    std::string Renew();
    // Cancels every exchange of the route and closes its connections; new
    // requests on it are refused from now on.
    void Cancel();

   private:
    friend class WebSeedGateway;
    struct Table;
    Route(std::shared_ptr<Table> table, std::string base, std::string token, ContextPtr ctx)
        : table_(std::move(table)), base_(std::move(base)), ctx_(std::move(ctx)) {
      tokens_.push_back(std::move(token));
    }
    // The route table is shared, so a route may outlive its gateway.
    const std::shared_ptr<Table> table_;
    const std::string base_;  // "http://ip:port/"
    const ContextPtr ctx_;
    mutable std::mutex mu_;
    std::vector<std::string> tokens_;  // guarded by mu_; the first one names the route to its transport
  };

  // Listens on a random 127/8 address (`ip` when given, for tests).
  static Result<std::unique_ptr<WebSeedGateway>> Start(std::string ip = "");
  ~WebSeedGateway();
  WebSeedGateway(const WebSeedGateway&) = delete;
  WebSeedGateway& operator=(const WebSeedGateway&) = delete;

  const boost::asio::ip::address& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // The route's transport sees every request under the route's first URL,
  // whichever of its URLs the engine used.
  std::shared_ptr<Route> Register(std::shared_ptr<network::RoundTripper> transport);

 private:
  struct Entry {
    std::shared_ptr<network::RoundTripper> transport;
    ContextPtr ctx;
    std::string primary;  // the route's first token
  };
  using Table = Route::Table;
  struct Connection;
  WebSeedGateway();
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& conn);
  // One request; false when the connection must close.
  bool answerRange(boost::asio::ip::tcp::socket& sock, const Entry& entry, const network::Request& req, int64_t from,
                   int64_t to);
  bool answerPlain(boost::asio::ip::tcp::socket& sock, const Entry& entry, const network::Request& req);
  std::optional<Entry> lookup(const std::string& token);
  std::string urlOf(const std::string& token) const;
  void reapLocked();

  // ---- Set at start. ----
  boost::asio::ip::address address_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  const ContextPtr ctx_ = Context::WithCancel(Context::Background());

  const std::shared_ptr<Table> table_;  // token -> route, shared with the routes
  std::mutex mu_;
  std::list<std::shared_ptr<Connection>> conns_;     // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
};

}  // namespace qorv::torrent
