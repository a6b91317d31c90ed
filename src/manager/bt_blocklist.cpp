/*
 * Loads the IP blocklist and swaps its contents inside one holder that is shared by pointer.
 * Initialize creates the holder, and Stats, Prepare and Reload check for it because they can be
 * called earlier. Prepare hands its parsed list back to the caller, while Reload passes the
 * admission gate, copies the path, parses, and installs only after checking the path again.
 */
#include "manager/bt_blocklist.h"

#include <mutex>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/core/error.h"

namespace qorv::manager {

namespace {

constexpr std::string_view kReloadOperation = "reload_ip_blocklist";
constexpr std::string_view kNotInitialized = "BT IP blocklist 未初始化";

Error reloadError(std::string_view path, Error cause) {
  return torrent::NewError(torrent::kErrIPBlocklist, kReloadOperation, "", path, std::move(cause));
}

}  // namespace

torrent::IPBlocklistStats UninitializedIPBlocklistStats() {
  torrent::IPBlocklistStats s;
  s.LastError = std::string(kNotInitialized);
  return s;
}

torrent::PeerFilterStats BTPeerFilterStats(const torrent::PeerFilter* filter) {
  return filter == nullptr ? torrent::PeerFilterStats{} : filter->Stats();
}

BTBlocklistUpkeep::BTBlocklistUpkeep(Deps deps) : deps_(std::move(deps)) {}

void BTBlocklistUpkeep::Initialize(std::string_view configured_path) {
  blocklist_ = std::make_shared<torrent::IPBlocklist>();
  const Clock& clock = deps_.clock ? *deps_.clock : *RealClock();
  auto prepared = torrent::PrepareIPBlocklist(configured_path, clock);
  if (prepared) {
    blocklist_->Replace(*prepared);
    return;
  }
  blocklist_->SetUnavailable(configured_path, prepared.error());
  Logf("[Manager] BT IP blocklist 加载失败，将阻止 BT 网络 client 启动: {}", prepared.error());
}

Result<std::optional<torrent::PreparedIPBlocklist>> BTBlocklistUpkeep::Prepare(std::string_view path) const {
  if (!blocklist_) return Fail(Error::New(std::string(kNotInitialized)));
  // An empty optional is a success meaning there is nothing to install, so callers must tell it
  // apart from a failed Result.
  if (blocklist_->ReadyFor(path)) return std::optional<torrent::PreparedIPBlocklist>();
  auto prepared = torrent::PrepareIPBlocklist(path, deps_.clock ? *deps_.clock : *RealClock());
  if (!prepared) return Fail(prepared.error());
  return std::optional<torrent::PreparedIPBlocklist>(std::move(*prepared));
}

torrent::IPBlocklistStats BTBlocklistUpkeep::Stats() const {
  return blocklist_ ? blocklist_->Stats() : UninitializedIPBlocklistStats();
}

BlocklistReloadResult BTBlocklistUpkeep::Reload() {
  if (!deps_.admission->Begin()) {
    return {Stats(), reloadError("", managerOperationRejected(kReloadBlocklistAction))};
  }
  AdmissionGuard admitted(deps_.admission);

  std::string path;
  {
    // The inner scope releases this shared lock before the exclusive lock below; std::shared_mutex
    // is not recursive, so holding both on one thread would deadlock.
    std::shared_lock lock(*deps_.bt_config_mu);
    path = deps_.configured_path();
  }
  if (!blocklist_) return {Stats(), reloadError(path, Error::New(std::string(kNotInitialized)))};

  // Parsed with no lock held: a large file blocks neither the settings
  // application nor engine creation.
  auto prepared = torrent::PrepareIPBlocklist(path, deps_.clock ? *deps_.clock : *RealClock());
  if (!prepared) return {Stats(), reloadError(path, prepared.error())};

  std::unique_lock lock(*deps_.bt_config_mu);
  // Both sides are trimmed, so a save that only adds blanks around the path does not discard the
  // parsed list.
  if (TrimSpace(deps_.configured_path()) != TrimSpace(path)) {
    lock.unlock();
    return {Stats(), reloadError(path, Error::New("加载期间 BT IP blocklist 路径已变化，请重试"))};
  }
  blocklist_->Replace(*prepared);
  // The figures are read while the exclusive lock is still held, so another install under this
  // lock cannot come between Replace and them.
  return {blocklist_->Stats(), Error()};
}

}  // namespace qorv::manager
