#pragma once
// Settings store: the application settings record with its defaults and
// clamps, the settings file and its manager, the BitTorrent settings with
// their schema migration and validation, the file categories and the
// browser-extension takeover filter.
//
// Ownership: the SettingsManager is the single owner of the live
// AppSettings record and of the settings file; the download task manager
// creates it once and holds it for the life of the process. Everyone else
// reads deep copies through Get() and changes the settings only by handing
// a complete record to Update() (or through AddSavePath/RemoveSavePath).
//
// Threads: SettingsManager is safe to call from any thread (UI bindings,
// server handlers, download workers, the tracker subscription updater);
// its locks are the innermost of the system. Everything else here works on
// plain values, holds no state and is safe wherever its arguments are.

#include "config/app_settings.h"
#include "config/bt_settings.h"
#include "config/data_dir.h"
#include "config/download_config.h"
#include "config/extension_takeover_filter.h"
#include "config/file_category.h"
#include "config/presets.h"
#include "config/settings_manager.h"
#include "config/user_regex.h"
