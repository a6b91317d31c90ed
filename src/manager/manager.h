#pragma once
// Download task manager: the DownloadManager, which owns every HTTP/FTP
// task, the settings store, the global speed limiter and the task database
// for the life of the process, and LmdbTaskStore, the task database over LMDB
// that also keeps the BitTorrent records. Its BitTorrent side (BTServices,
// bt_services.h) owns the BitTorrent task manager over that database, the
// metadata service, the IP blocklist and the peer filter; every BitTorrent
// command of a front end goes through the manager's BT* operations.
//
// Who owns what: the start-up code creates one DownloadManager and keeps it
// until the process ends. The manager is a facade over components, one
// header each (download_manager.h lists them with their lock order); its
// persistence opens the one LmdbTaskStore (or, when the database cannot be
// opened, keeps the tasks in the JSON fallback list "tasks.json" of the
// data folder) and closes it in Shutdown. A creation, a status change or a
// removal is answered only once its record is durable; when it cannot be
// (a full data folder) the caller gets the reason and the change is either
// undone or kept and written again (task_persistence.h). Readers outside the manager get
// copies of tasks, never the live records, except a listing's visitor
// (VisitTaskPage), which reads each record of its page in place under the
// record's state lock, for that call only. Servers see the manager through
// managed_server.h and its public operations. The open actions start
// xdg-open through posix_spawn and ask the session bus's file manager to
// show an item (open_actions.h); the manager owns the children's reaper.
// Settings saves apply a whole record live, behind one save lock that is
// outermost in the manager's lock order (settings_apply.h); their
// BitTorrent steps (new engine, new inspectors, blocklist, peer filter,
// limits) go to BTServices through bt_settings_target.h. The factory
// reset closes everything that writes the persistent files before it
// deletes them, never a downloaded file (factory_reset.h).
//
// Threads: UI bindings, server handlers, download workers (their progress
// callbacks on chunk worker threads) and the manager's own saver call in
// concurrently; the admission gate and the components' locks serialise
// them. Shutdown runs once, on the caller's thread, and waits for every
// admitted call and every worker without a time-out.

#include "manager/lmdb_task_store.h"
#include "manager/done_signal.h"
#include "manager/download_manager.h"
#include "manager/managed_server.h"
#include "manager/operation_admission.h"
#include "manager/panic_safe.h"
#include "manager/task_id.h"
#include "manager/task_records.h"
