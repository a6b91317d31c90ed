#pragma once
// UIEvents: the way out to the window. Owns the emitter the desktop shell
// installs (none headless) and sends the manager's named UI events through
// it: task_updated (one task's copy), tasks_updated (a list of copies) and
// app_log (a log line). The tasks_updated records are kept from one round
// to the next (running_task_records.h), so a round encodes only what
// changed since the last. An emitter that throws loses that one event and
// logs a panic line; the caller goes on. Events go out on the thread of
// whoever caused them.
//
// It also holds this manager's place in the process's log capture: with
// capture on (a GUI manager), every captured line goes out as app_log.
//
// Lock: mu_, a leaf guarding the emitter pointer; the emitter itself runs
// without it, so it may call back into the manager. Threads: any; captured
// lines arrive on the capture's reader thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "downloader/download_task.h"
#include "manager/log_capture.h"
#include "manager/running_task_records.h"

namespace qorv::manager {

// Sends one named UI event; installed by the desktop shell.
using EventEmitter = std::function<void(const std::string& name, const Json& payload)>;

class UIEvents {
 public:
  explicit UIEvents(bool capture_process_output) : capture_process_output_(capture_process_output) {}
  UIEvents(const UIEvents&) = delete;
  UIEvents& operator=(const UIEvents&) = delete;

  // Installs `emitter` (none for an empty one), replacing the previous one.
  void SetEmitter(EventEmitter emitter);
  bool HasEmitter() const;
  // Sends one event through the installed emitter under panic recovery.
  void Emit(const std::string& name, const Json& payload) const;
  void TaskUpdated(const downloader::DownloadTask& snapshot) const;
  // Nothing for an empty list (which also forgets the kept records).
  void TasksUpdated(const std::vector<downloader::TaskPtr>& snapshots) const;
  // What the last tasks_updated round encoded, patched and kept.
  RunningTaskRecords::RoundStats LastTasksUpdatedRound() const { return running_records_.LastRound(); }
  void AppLog(std::string_view line) const;

  // Whether this manager was built to capture the process's output.
  bool CapturesProcessOutput() const { return capture_process_output_; }
  // Starts the process's log capture (log_capture.h) and attaches a sink
  // that sends each line as app_log, filtered by appLogText with the log
  // level `log_level` gives at that moment. Called once, at start-up.
  void CaptureProcessLog(std::function<std::string()> log_level);

 private:
  std::shared_ptr<const EventEmitter> emitter() const;

  const bool capture_process_output_;  // set at construction
  mutable std::mutex mu_;
  std::shared_ptr<const EventEmitter> emitter_;  // guarded by mu_
  mutable RunningTaskRecords running_records_;   // its own lock
  // Set once at start-up. Declared last: detached first, while the emitter
  // it uses still exists.
  std::unique_ptr<LogSinkAttachment> log_sink_;
};

}  // namespace qorv::manager
