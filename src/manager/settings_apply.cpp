#include "manager/settings_apply.h"

#include <utility>

#include "base/logger.h"
#include "base/quote.h"
#include "base/time_format.h"
#include "downloader/downloader.h"
#include "manager/bt_config.h"
#include "torrent/core/error.h"

namespace qorv::manager {

SettingsApplication::SettingsApplication(Deps deps) : deps_(std::move(deps)) {}

void SettingsApplication::Serialised(const std::function<void()>& edit) {
  std::lock_guard lock(save_mu_);
  edit();
}

Status SettingsApplication::Save(const config::AppSettings* next) {
  if (!deps_.admission->Begin()) return Fail(managerOperationRejected("保存设置"));
  AdmissionGuard admitted(deps_.admission);
  if (next == nullptr) return Fail(Error::New("设置不能为空"));
  std::lock_guard lock(save_mu_);
  return saveLocked(*next);
}

Result<config::ExtensionTakeoverFilterSettings> SettingsApplication::SaveTakeoverFilter(
    std::string_view base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) {
  config::ExtensionTakeoverFilterSettings next = filter;
  config::NormalizeExtensionTakeoverFilterSettings(&next);
  if (Status st = config::ValidateExtensionTakeoverFilterSettings(next); !st) return Fail(st.error());
  if (!deps_.admission->Begin()) return Fail(managerOperationRejected("保存设置"));
  AdmissionGuard admitted(deps_.admission);
  // The comparison and the save under one lock: a second save from the same
  // base sees the first one's stamp.
  std::lock_guard lock(save_mu_);
  config::AppSettings current = deps_.settings->Get();
  if (TrimSpace(current.ExtensionTakeoverFilter.UpdatedAt) != TrimSpace(base_updated_at)) {
    return Fail(Error::Typed(ErrorCode::kConflict, TakeoverFilterConflict{current.ExtensionTakeoverFilter},
                             std::string(kTakeoverFilterConflictMessage)));
  }
  const WallTime now = deps_.clock ? deps_.clock->Now() : RealClock()->Now();
  next.UpdatedAt = FormatRFC3339NanoUTC(now);
  current.ExtensionTakeoverFilter = next;
  if (Status st = saveLocked(std::move(current)); !st) return Fail(st.error());
  return next;
}

Status SettingsApplication::saveLocked(config::AppSettings next) {
  // Steps 3 to 7: the same normalisation and checks the store runs again.
  if (Status st = config::NormalizeAndValidateSettings(&next); !st) return st;
  const config::AppSettings old_settings = deps_.settings->Get();

  // What can fail is prepared before anything changes.
  std::optional<torrent::PreparedIPBlocklist> prepared;
  if (bt_ != nullptr) {
    auto list = bt_->PrepareBlocklist(next.BT.IPBlocklistPath);
    if (!list) {
      return Fail(torrent::NewError(torrent::kErrIPBlocklist, "save_bt_settings", "", next.BT.IPBlocklistPath,
                                    list.error()));
    }
    prepared = std::move(*list);
  }
  if (deps_.launch_at_login) {
    if (Status st = deps_.launch_at_login->Apply(next.LaunchAtLogin); !st) return st;
  }
  applyRuntime(next);

  bool engine_rebuilt = false;
  const auto apply = [&]() -> Status { return applyStep(next, prepared); };
  if (Status st = applyBitTorrent(old_settings, next, apply, &engine_rebuilt); !st) {
    if (deps_.launch_at_login) (void)deps_.launch_at_login->Apply(old_settings.LaunchAtLogin);
    return st;
  }

  if (bt_ != nullptr && bt_->HasTaskManager() && !engine_rebuilt) {
    if (old_settings.BT.MaxDownloadSpeed != next.BT.MaxDownloadSpeed ||
        old_settings.BT.MaxUploadSpeed != next.BT.MaxUploadSpeed) {
      if (Status st = bt_->UpdateRateLimits(next.BT.MaxDownloadSpeed, next.BT.MaxUploadSpeed); !st) return st;
    }
    bt_->SetMaxActiveTasks(static_cast<int>(next.BT.MaxActiveTasks), next.BT.Enabled);
  }
  return Ok();
}

void SettingsApplication::applyRuntime(const config::AppSettings& next) {
  // Every save, changed or not: the limiter and the pool may have been
  // changed by other paths since the record was read.
  deps_.limiter->SetLimit(next.SpeedLimit);
  const downloader::CachePoolPtr pool = deps_.cache_pool ? deps_.cache_pool() : downloader::GetGlobalCachePool();
  if (pool != nullptr) pool->UpdateTotalSize(next.DiskCacheSize);
  if (deps_.running_downloaders) {
    for (const DownloaderPtr& d : deps_.running_downloaders()) {
      if (d != nullptr) d->SetWorkerCullingEnabled(next.DefaultWorkerCulling);
    }
  }
}

Status SettingsApplication::applyBitTorrent(const config::AppSettings& old_settings,
                                            const config::AppSettings& next, const std::function<Status()>& apply,
                                            bool* engine_rebuilt) {
  if (bt_ == nullptr) return apply();
  const bool strict_proxy_changed = btStrictProxyConfigurationChanged(&old_settings, &next);
  const bool engine = strict_proxy_changed || btDownloadClientReconfigureRequired(old_settings.BT, next.BT);
  const bool inspectors = strict_proxy_changed || btInspectorReconfigureRequired(old_settings.BT, next.BT);
  if (engine && bt_->HasTaskManager()) {
    *engine_rebuilt = true;
    torrent::EngineReconfigureOptions opts;
    opts.max_active_tasks = static_cast<int>(next.BT.MaxActiveTasks);
    opts.resume_active = next.BT.Enabled;
    if (inspectors) {
      opts.apply = [this, &apply] { return bt_->ReconfigureInspectors(apply); };
    } else {
      opts.apply = apply;
    }
    return bt_->ReconfigureEngine(opts);
  }
  if (inspectors) return bt_->ReconfigureInspectors(apply);
  return apply();
}

Status SettingsApplication::applyStep(const config::AppSettings& next,
                                      const std::optional<torrent::PreparedIPBlocklist>& prepared) {
  std::unique_lock<std::shared_mutex> config_lock;
  if (bt_ != nullptr) config_lock = std::unique_lock(bt_->ConfigMutex());
  if (Status st = deps_.settings->Update(std::make_unique<config::AppSettings>(next)); !st) return st;
  if (bt_ != nullptr) {
    if (prepared) bt_->InstallBlocklist(*prepared);
    bt_->ReplacePeerFilter(next.BT);
    bt_->ConfigureSubscriptions(next.BT);
  }
  return Ok();
}

}  // namespace qorv::manager
