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
// header each (listed below with their lock order); its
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
// The components behind the facade (DownloadManager::Impl holds them, in
// download_manager_impl.h); each piece of state has exactly one owner:
//
//   ManagerLifecycle    admission gate, run context, run mode, shutdown once,
//                       the lifecycle and task-operation locks
//   settings store      config::SettingsManager (and the global limiter);
//                       the hosted servers get it read-only at construction
//   TaskRegistry        task map, ids, path and URL indices
//   WorkerRegistry      one record per running worker, the worker threads
//   TaskReader          the readers' copies of tasks over those two
//   TaskQueue           the concurrency limit and the queue order
//   TaskPersistence     database or JSON list, the persistence lock, saver
//   UIEvents            the UI emitter and the log capture's sink
//   TaskEventRouter     where task changes go: the UI, the extension
//                       API's event stream (owns no state)
//   ProgressMonitor     the one-second speed pass and its thread
//   CompletionNotifier  desktop notifications, the activate hook
//   ChecksumJobs        checksum operations on task files
//   HostedServers       the aria2 JSON-RPC server, the browser-extension API
//                       (and its event stream) and their background work
//   SettingsApplication the settings save and its save lock
//   OpenActions         xdg-open and the file manager for the open actions
//                       (its command runner reaps every child it starts)
//   BTServices          the BitTorrent side: the task manager over the
//                       database, the metadata service, the blocklist, the
//                       peer filter, the BitTorrent-configuration lock and
//                       the tracker subscription updater (started by
//                       SetContext, told of every save, closed first at
//                       shutdown); bt_services.h has its own lock order; a
//                       save reaches it through BTServicesSettingsTarget
//                       (held with the reset hooks in BTWiring);
//                       BTOperations is the facade's BitTorrent commands
//                       over it
//   ScreenshotClient    the preview-screenshot service and its answer cache
//
// Lock order (a lock is only ever taken after those above it):
//   0. settings save lock (SettingsApplication): outermost. A save holds
//      it throughout and takes, inside it, the BitTorrent task manager's
//      operations lock, the metadata service's lifecycle lock, the
//      BitTorrent-configuration lock, the settings store's locks and the
//      locks below; nothing holding any of them waits for a save.
//   1. lifecycle lock or task-operation lock (ManagerLifecycle)
//   2. persistence lock (TaskPersistence)
//   3. checksum lock (ChecksumJobs) or worker lock (WorkerRegistry)
//   4. task-map lock (TaskRegistry)
//   5. a running task's downloader scheduler lock, then a task's state lock
// The extension API's client lock comes before the task-map lock (4), a
// task's locks (5) and the BitTorrent task manager's locks: its broadcasts
// are made with none of them held (task_event_router.h, the BitTorrent ones on
// the task manager's notification dispatcher; debug builds assert it for
// the task-map lock and for the dispatcher).
// Leaves, taken alone: the admission gate's lock, the run-context lock, the
// store-pointer lock, the saver's lock, the emitter lock, the notifier's
// lock and the monitor's callback lock. No manager lock is held while
// waiting for admitted operations, workers or checksum jobs, and none
// while a UI emitter, hook or notification service runs.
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
