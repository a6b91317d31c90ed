#pragma once
// SettingsManager: the single owner of the live AppSettings record and of
// the settings file that keeps it between runs.
//
// Created once at start-up by the download task manager (or the headless
// start-up code) and never closed. Every method is safe to call from any
// thread: Get runs concurrently with everything; Update, Save, AddSavePath
// and RemoveSavePath serialise their file writes. The current record is an
// immutable snapshot that a change replaces whole, so readers hold mu_ only
// to take a reference and can never keep a writer waiting. Both internal
// locks are innermost: no caller lock is taken while either is held, and the
// manager never calls out while holding one. Lock order: save_mu_ before mu_.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "config/app_settings.h"

namespace qorv::config {

class SettingsManager {
 public:
  // A manager over SettingsFilePath(), with the file loaded: a missing file
  // is created with the defaults, a file that cannot be read or parsed is
  // left untouched and the defaults are used.
  static std::unique_ptr<SettingsManager> NewSettingsManager();
  // The same over `settings_path`; an empty path turns every file access
  // off (the record starts as the defaults and lives in memory only).
  static std::unique_ptr<SettingsManager> NewSettingsManagerWithPath(std::string settings_path);

  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // A deep copy of the current record; the caller owns it, and nothing done
  // to it reaches the manager until it is handed to Update.
  AppSettings Get() const;
  // The current record itself, shared: nothing ever changes it (a change
  // publishes a new one), so a reader of many fields needs no copy.
  std::shared_ptr<const AppSettings> Current() const { return snapshot(); }
  // fn(current record), for a field or two without the deep copy; fn runs
  // on a snapshot that no change touches, and must not keep references.
  template <class Fn>
  auto Read(Fn&& fn) const {
    std::shared_ptr<const AppSettings> s = snapshot();
    return fn(*s);
  }

  // Normalises and validates `next`, writes it to the file and makes it the
  // current record (the manager keeps the object it is handed). Gives the
  // first broken rule's error, "设置不能为空" for null, or the write error;
  // on any error neither the current record nor the file changes.
  Status Update(std::unique_ptr<AppSettings> next);

  // Writes the current record to the file; no-op without a path.
  Status Save();

  // Appends `path` to save_path_history unless an equal entry is there, then
  // saves (a save error is ignored). An existing entry writes nothing.
  void AddSavePath(const std::string& path);
  // Removes every entry equal to `path` from save_path_history, then saves
  // (a save error is ignored), also when nothing was removed.
  void RemoveSavePath(const std::string& path);

  const std::string& SettingsPath() const { return settings_path_; }

 private:
  explicit SettingsManager(std::string settings_path);
  // Reads the file over the defaults (run once, by the factories).
  void Load();
  // Writes `text`; the caller holds save_mu_.
  Status writeFileLocked(const std::string& text);
  std::shared_ptr<const AppSettings> snapshot() const;
  // Makes `next` current; the caller holds save_mu_. The old record is freed
  // by its last reader, outside mu_.
  void publishLocked(std::shared_ptr<const AppSettings> next);
  // Copy, change, publish and save under save_mu_, so two concurrent edits
  // of the history cannot lose one another.
  void editAndSave(const std::function<bool(AppSettings&)>& edit);

  // Set at construction.
  const std::string settings_path_;

  // Serialises writes of the settings file; taken before mu_.
  std::mutex save_mu_;
  // Guards the pointer settings_ only; the record it points to never changes.
  mutable std::mutex mu_;
  std::shared_ptr<const AppSettings> settings_;  // guarded by mu_; never null
};

// The checks every settings save runs, in order: resource clamps, TLS preset
// and dialog layout normalised, an empty category list replaced by the
// defaults and validated, the takeover filter normalised and validated, the
// BitTorrent settings normalised and validated, and the BitTorrent proxy
// choice checked. Changes `s` in place, also when a later check fails.
Status NormalizeAndValidateSettings(AppSettings* s);

// The settings file's text: two-space indented JSON, keys in record order,
// no line break after the closing brace.
Result<std::string> EncodeSettingsFile(const AppSettings& s);

}  // namespace qorv::config
