#pragma once
// The BitTorrent task core: what every other BitTorrent library and the
// download task manager build on.
//
// - Coded errors: the BT_ codes, NewError, HasErrorCode, the JSON form
//   (error.h).
// - Confined file access: RootDir opens, creates, renames, removes and
//   writes atomically below an opened folder without following links
//   (root_dir.h). Every file touched on a task's behalf goes through it.
// - The task record: Task, its statuses, Validate, Clone, the load-time
//   repair and the seeding accounting (task.h).
// - Request and detail records of the task manager (records.h).
// - Path safety: sanitising of torrent names and paths, the path manifest,
//   ownership checks (paths.h).
// - Metainfo: parsing under MetadataLimits into Metadata and PreviewSource
//   (metainfo.h), its structural checks with our own v2 Merkle roots
//   (metainfo_structure.h), magnet links (magnet.h), tracker and web-seed
//   URL helpers (trackers.h); a new task's file list in libtorrent's
//   layout, with the pads it implies for v2 torrents
//   (engine_file_layout.h).
// - What the BitTorrent task manager talks through. It never reads
//   settings, opens the database, builds the engine or touches piece
//   storage itself; it reaches
//   - the record store (bt_record_store.h), implemented by the download
//     task manager's task database;
//   - the download engine and its per-task torrent (bt_download_engine.h,
//     bt_engine_torrent.h, bt_execution_handles.h, bt_storage_failures.h),
//     implemented by the engine adapter;
//   - the task storage's services (bt_storage_services.h), implemented by
//     the storage library and plugged in by the wiring code;
//   - a few function values (bt_callbacks.h).
//   Every one of them is called from several threads and must be
//   thread-safe unless a method says otherwise; none may call back into
//   the manager, which calls several of them while it holds its own locks.
//   Beside them: the execution runtime (bt_runtime.h) and the update
//   notifications (bt_notifications.h).
//
// Apart from the runtime and the notifier (whose headers state
// their threads), everything here is a plain value or a stateless
// function, safe to use from any thread. The library never links the
// storage, peer or engine libraries (they link it).

#include "torrent/core/bt_callbacks.h"
#include "torrent/core/bt_download_engine.h"
#include "torrent/core/bt_engine_torrent.h"
#include "torrent/core/bt_execution_handles.h"
#include "torrent/core/bt_notifications.h"
#include "torrent/core/bt_record_store.h"
#include "torrent/core/bt_runtime.h"
#include "torrent/core/bt_storage_failures.h"
#include "torrent/core/bt_storage_services.h"
#include "torrent/core/engine_file_layout.h"
#include "torrent/core/error.h"
#include "torrent/core/magnet.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/metainfo_structure.h"
#include "torrent/core/paths.h"
#include "torrent/core/records.h"
#include "torrent/core/root_dir.h"
#include "torrent/core/task.h"
#include "torrent/core/trackers.h"
