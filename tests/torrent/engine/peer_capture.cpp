/*
 * Logs the extended handshake of remote peers so that a test can poll for it. The session plugin
 * passes one shared log down to a torrent plugin and on to a plugin per connection, whose
 * handshake callback appends an entry. Shared ownership keeps the log alive for plugins that
 * outlast the PeerCapture, and readers copy the list under its mutex.
 */
#include "peer_capture.h"

#include <thread>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/peer_connection_handle.hpp>

namespace qorv::torrent::testing {

namespace {

class CapturePeer final : public lt::peer_plugin {
 public:
  CapturePeer(std::shared_ptr<PeerCapture::Log> log, lt::peer_connection_handle pc)
      : log_(std::move(log)), pc_(std::move(pc)) {}

  bool on_extension_handshake(const lt::bdecode_node& n) override {
    SeenPeer seen;
    seen.address = pc_.remote().address().to_string();
    lt::peer_id pid = pc_.pid();
    seen.pid.assign(pid.data(), static_cast<size_t>(pid.size()));
    seen.listen_port = n.dict_find_int_value("p", -1);
    lt::bdecode_node m = n.dict_find_dict("m");
    // A handshake without an "m" dictionary yields an empty node, which ends the loop at once and
    // leaves the extensions empty.
    for (int i = 0; m && i < m.dict_size(); ++i) seen.extensions.insert(std::string(m.dict_at(i).first));
    std::lock_guard lock(log_->mu);
    // Entries are never merged, so a repeated handshake adds another and WaitFor returns the
    // oldest.
    log_->peers.push_back(std::move(seen));
    return true;
  }

 private:
  std::shared_ptr<PeerCapture::Log> log_;
  lt::peer_connection_handle pc_;
};

class CaptureTorrent final : public lt::torrent_plugin {
 public:
  explicit CaptureTorrent(std::shared_ptr<PeerCapture::Log> log) : log_(std::move(log)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    return std::make_shared<CapturePeer>(log_, pc);
  }

 private:
  std::shared_ptr<PeerCapture::Log> log_;
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> PeerCapture::new_torrent(const lt::torrent_handle&, lt::client_data_t) {
  return std::make_shared<CaptureTorrent>(log_);
}

std::vector<SeenPeer> PeerCapture::Seen() const {
  std::lock_guard lock(log_->mu);
  return log_->peers;
}

std::optional<SeenPeer> PeerCapture::WaitFor(const std::string& address, std::chrono::nanoseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const SeenPeer& p : Seen()) {
      if (p.address == address) return p;
    }
    // Checked after the scan, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qorv::torrent::testing
