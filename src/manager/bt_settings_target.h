#pragma once
// BTServicesSettingsTarget: the BitTorrent side of a settings save over the
// manager's BTServices: its configuration lock, the blocklist upkeep, the
// peer filter, the task manager's engine reconfiguration and limits, and
// the metadata service's inspector reconfiguration.
//
// Built by the manager's BitTorrent construction step and installed into
// the settings application; taken out again (behind the save lock) before
// the BitTorrent side closes at shutdown or at a factory reset. Threads:
// the settings save's caller, one at a time (the save lock). The
// BTServices parts it reads are set during construction and read-only
// afterwards.

#include "manager/bt_services.h"
#include "manager/settings_apply.h"

namespace qorv::manager {

class BTServicesSettingsTarget final : public BTSettingsTarget {
 public:
  explicit BTServicesSettingsTarget(BTServices& bt) : bt_(bt) {}

  std::shared_mutex& ConfigMutex() override { return bt_.ConfigMutex(); }
  Result<std::optional<torrent::PreparedIPBlocklist>> PrepareBlocklist(std::string_view path) override;
  bool HasTaskManager() const override { return bt_.Tasks() != nullptr; }
  Status ReconfigureEngine(const torrent::EngineReconfigureOptions& opts) override;
  Status ReconfigureInspectors(const std::function<Status()>& apply) override;
  Status UpdateRateLimits(int64_t download, int64_t upload) override;
  void SetMaxActiveTasks(int limit, bool schedule) override;
  void InstallBlocklist(const torrent::PreparedIPBlocklist& list) override;
  void ReplacePeerFilter(const config::BTSettings& bt) override;
  // Every save, changed or not, republishes and refetches the lists.
  void ConfigureSubscriptions(const config::BTSettings& bt) override;

 private:
  BTServices& bt_;
};

}  // namespace qorv::manager
