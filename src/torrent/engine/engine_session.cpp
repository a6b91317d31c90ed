#include "torrent/engine/engine_session.h"

#include <chrono>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions/smart_ban.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/ip_filter.hpp>

#include "torrent/engine/listen_retry.h"
#include "torrent/engine/session_plugin.h"
#include "torrent/engine/session_settings.h"

namespace qorv::torrent {

namespace {

// How often the pump looks at its stop flag while no alert comes.
constexpr std::chrono::milliseconds kPumpWait{100};

// A session plugin that only makes one of libtorrent's torrent plugins.
class TorrentPluginFactory final : public lt::plugin {
 public:
  using Make = std::shared_ptr<lt::torrent_plugin> (*)(const lt::torrent_handle&, lt::client_data_t);
  explicit TorrentPluginFactory(Make make) : make_(make) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& t, lt::client_data_t d) override {
    return make_(t, d);
  }

 private:
  Make make_;
};

bool isListeningSocket(lt::socket_type_t t) { return t == lt::socket_type_t::tcp || t == lt::socket_type_t::utp; }

// A bind that failed because the port is someone else's: retried on
// another port. Other failures (an address family the host lacks, a
// link-local address) only matter when nothing could listen at all.
bool portTaken(const lt::error_code& ec) {
  return ec == boost::system::errc::address_in_use || ec == boost::system::errc::permission_denied;
}

// Reads the listen results libtorrent posted while opening its sockets.
Status checkListenResults(lt::session& s) {
  // A synchronous call runs after the start-up work queued before it, so
  // every listen alert has been posted once it returns.
  (void)s.listen_port();
  std::vector<lt::alert*> alerts;
  s.pop_alerts(&alerts);
  bool listening = false;
  Error taken;
  Error other;
  for (const lt::alert* a : alerts) {
    if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      if (isListeningSocket(ok->socket_type)) listening = true;
    } else if (auto* bad = lt::alert_cast<lt::listen_failed_alert>(a)) {
      if (!isListeningSocket(bad->socket_type)) continue;
      lt::address addr = bad->address;
      std::string where = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), bad->port)
                                       : fmt::format("{}:{}", addr.to_string(), bad->port);
      Error cause = Error::FromCode(bad->error, bad->error.message());
      if (portTaken(bad->error)) {
        if (!taken) taken = NewListenFailure(where, cause);
      } else if (!other) {
        other = NewListenFailure(where, cause);
      }
    }
  }
  if (taken) return Fail(taken);
  if (!listening) return Fail(other ? other : Error::New("BT 监听端口未打开"));
  return Ok();
}

}  // namespace

lt::ip_filter GlobalPeerClassFilter() {
  const auto global = std::uint32_t{1} << static_cast<std::uint32_t>(lt::session_handle::global_peer_class_id);
  lt::ip_filter f;
  f.add_rule(boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("255.255.255.255"), global);
  f.add_rule(boost::asio::ip::make_address("::"),
             boost::asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  return f;
}

Result<std::unique_ptr<EngineSession>> EngineSession::Start(EngineSessionOptions options) {
  const bool wait_listen = ListensForPeers(options.settings);
  lt::session_params params(std::move(options.settings), {});
  if (options.disk) params.disk_io_constructor = std::move(options.disk);
  params.extensions.push_back(std::make_shared<SessionPlugin>(std::move(options.filter), std::move(options.diagnostics)));
  params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_ut_metadata_plugin));
  params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_smart_ban_plugin));
  if (options.pex) params.extensions.push_back(std::make_shared<TorrentPluginFactory>(&lt::create_ut_pex_plugin));
  for (auto& p : options.plugins) params.extensions.push_back(std::move(p));

  std::unique_ptr<EngineSession> es(new EngineSession());
  try {
    es->session_ = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return Fail(Errorf("创建 BT 会话失败: {}", e.what()));
  }
  es->session_->set_peer_class_filter(GlobalPeerClassFilter());
  if (wait_listen) {
    if (auto st = checkListenResults(*es->session_); !st) return Fail(st.error());
    es->listen_port_ = es->session_->listen_port();
  }
  es->on_alert_ = std::move(options.on_alert);
  es->pump_ = std::thread([p = es.get()] { p->pump(); });
  return es;
}

EngineSession::~EngineSession() { Close(); }

void EngineSession::Close() {
  std::call_once(close_once_, [this] {
    stop_.store(true);
    // Any alert wakes the pump from its wait at once.
    if (session_) session_->post_session_stats();
    if (pump_.joinable()) pump_.join();
    if (!session_) return;
    // Destroying the proxy waits for the network thread and the disk
    // back-end to finish.
    lt::session_proxy proxy = session_->abort();
    session_.reset();
  });
}

void EngineSession::pump() {
  std::vector<lt::alert*> alerts;
  while (!stop_.load()) {
    if (session_->wait_for_alert(kPumpWait) == nullptr) continue;
    session_->pop_alerts(&alerts);
    if (!on_alert_) continue;
    for (const lt::alert* a : alerts) on_alert_(*a);
  }
}

}  // namespace qorv::torrent
