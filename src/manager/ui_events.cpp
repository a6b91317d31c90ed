/*
 * Turns task copies and log lines into named JSON events and passes them to one replaceable
 * emitter. Emit is the common exit: it takes the emitter pointer under mu_, then calls it
 * unlocked. The task and AppLog senders check for an emitter first, so nothing is encoded when
 * there is none.
 */
#include "manager/ui_events.h"

#include "base/panic_safe.h"
#include "base/quote.h"
#include "manager/panic_safe.h"

namespace qorv::manager {

void UIEvents::SetEmitter(EventEmitter emitter) {
  std::shared_ptr<const EventEmitter> installed;
  if (emitter) installed = std::make_shared<const EventEmitter>(std::move(emitter));
  std::lock_guard lock(mu_);
  emitter_ = std::move(installed);
}

std::shared_ptr<const EventEmitter> UIEvents::emitter() const {
  std::lock_guard lock(mu_);
  return emitter_;
}

bool UIEvents::HasEmitter() const { return emitter() != nullptr; }

void UIEvents::Emit(const std::string& name, const Json& payload) const {
  // This reference keeps the emitter alive through the call even if SetEmitter replaces it
  // meanwhile.
  const std::shared_ptr<const EventEmitter> out = emitter();
  if (!out) return;
  // A failing emitter loses this event only; the caller goes on.
  (void)RunSafe(emitTaskName(name), [&] { (*out)(name, payload); });
}

void UIEvents::TaskUpdated(const downloader::DownloadTask& snapshot) const {
  if (!HasEmitter()) return;
  Emit("task_updated", downloader::ToJson(snapshot));
}

void UIEvents::TasksUpdated(const std::vector<downloader::TaskPtr>& snapshots) const {
  // Comes before the emitter check, so the kept records are dropped even when no emitter is
  // installed.
  if (snapshots.empty()) {
    running_records_.Clear();
    return;
  }
  if (!HasEmitter()) return;
  const std::shared_ptr<const Json> payload = running_records_.Update(snapshots);
  Emit("tasks_updated", *payload);
}

void UIEvents::AppLog(std::string_view line) const {
  if (!HasEmitter()) return;
  Emit("app_log", Json(std::string(line)));
}

void UIEvents::CaptureProcessLog(std::function<std::string()> log_level) {
  log_sink_ = StartProcessLogCapture([this, log_level = std::move(log_level)](std::string_view line) {
    // Blank lines are dropped before the level is looked up.
    if (TrimSpace(line).empty()) return;
    // The level is read per line, so a settings change applies at once.
    if (auto text = appLogText(line, log_level())) Emit("app_log", Json(*text));
  });
}

}  // namespace qorv::manager
