// The page's single store of tasks, settings and limits.
//
// Lists live on the backend's events (never polled): "tasks_updated" and
// "task_updated" for HTTP/FTP tasks, "bt_tasks_updated" and
// "bt_task_updated" for BitTorrent ones. Ids deleted less than 3 s ago are
// ignored by every event, so a late progress event cannot bring a deleted
// task back. Settings are read once and shared by concurrent callers; every
// settings write made through the store runs after the previous one, so two
// quick edits never save over each other's read.
//
// The two lists hold plain records in shallow refs: an event copies its
// snapshots onto the listed records without reactive proxies and then wakes
// the views once (triggerRef). With 10,000 tasks a merge of 1,000 running
// ones thus costs a few plain property writes per task instead of a proxy
// trap per key, and the views re-read what they show once per event.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, triggerRef } from 'vue'
import { bridge, type BridgeEvent } from '../bridge'
import { normalizeBTTask, isBTId, stripBTPrefix, type BTEntry } from '../lib/btEntry'
import { getBTError } from '../lib/btError'
import type {
  AddTaskRequest, AppSettings, BTSettings, DownloadConfig, DownloadTask, FileMetadata, Task, UpdateTaskRequest,
} from '../types/records'

export const RECENTLY_DELETED_MS = 3000
export const TASK_EVENTS = ['tasks_updated', 'task_updated', 'bt_tasks_updated', 'bt_task_updated'] as const

export type ListedTask = DownloadTask | BTEntry

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : []
}

function deepCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T
}

// Copies every key of `from` onto `onto` (plain records, no proxies).
function copyKeys(onto: Record<string, unknown>, from: Record<string, unknown>): void {
  for (const key in from) onto[key] = from[key]
}

export const useDownloadStore = defineStore('download', () => {
  const tasks = shallowRef<DownloadTask[]>([])
  const btTasks = shallowRef<BTEntry[]>([])
  const settings = shallowRef<AppSettings | null>(null)
  const globalSpeedLimit = ref(0)
  const maxConcurrentTasks = ref(5)
  const taskToSelect = ref<string | string[] | null>(null)

  const allTasks = computed<ListedTask[]>(() => [...tasks.value, ...btTasks.value])

  // id → the listed record, for merges in constant time.
  const taskIndex = new Map<string, DownloadTask>()
  const btIndex = new Map<string, BTEntry>()
  const recentlyDeleted = new Map<string, ReturnType<typeof setTimeout> | null>()
  let settingsRead: Promise<AppSettings | null> | null = null
  let writeChain: Promise<unknown> = Promise.resolve()

  function isRecentlyDeleted(id: string): boolean {
    return recentlyDeleted.has(id)
  }

  function markDeleted(id: string): void {
    const old = recentlyDeleted.get(id)
    if (old) clearTimeout(old)
    recentlyDeleted.set(id, null)
  }

  function releaseDeleted(id: string, afterMs: number): void {
    const old = recentlyDeleted.get(id)
    if (old) clearTimeout(old)
    if (afterMs <= 0) {
      recentlyDeleted.delete(id)
      return
    }
    recentlyDeleted.set(id, setTimeout(() => recentlyDeleted.delete(id), afterMs))
  }

  function reindexTasks(): void {
    taskIndex.clear()
    for (const t of tasks.value) taskIndex.set(t.id, t)
  }

  function reindexBT(): void {
    btIndex.clear()
    for (const t of btTasks.value) btIndex.set(t.id, t)
  }

  // ---- events ----

  function mergeTask(snapshot: DownloadTask): void {
    if (!snapshot || typeof snapshot.id !== 'string' || isRecentlyDeleted(snapshot.id)) return
    const listed = taskIndex.get(snapshot.id)
    if (listed) {
      copyKeys(listed, snapshot)
    } else {
      tasks.value.push(snapshot)
      taskIndex.set(snapshot.id, snapshot)
    }
    triggerRef(tasks)
  }

  function onTasksUpdated(ev: BridgeEvent): void {
    const incoming = asList<DownloadTask>(ev.data).filter((t) => t && !isRecentlyDeleted(String(t.id)))
    if (incoming.length === 0) return
    const added = new Map<string, DownloadTask>()
    for (const snapshot of incoming) {
      const listed = taskIndex.get(snapshot.id)
      if (listed) copyKeys(listed, snapshot)
      else if (added.has(snapshot.id)) copyKeys(added.get(snapshot.id)!, snapshot)
      else added.set(snapshot.id, snapshot)
    }
    for (const [id, snapshot] of added) {
      tasks.value.push(snapshot)
      taskIndex.set(id, snapshot)
    }
    triggerRef(tasks)
  }

  function onTaskUpdated(ev: BridgeEvent): void {
    const t = ev.data as DownloadTask | null
    if (t && typeof t === 'object') mergeTask(t)
  }

  function onBTTasksUpdated(ev: BridgeEvent): void {
    btTasks.value = asList<Task>(ev.data)
      .map(normalizeBTTask)
      .filter((e) => !isRecentlyDeleted(e.id))
    reindexBT()
  }

  /** Merges one BitTorrent record; none when its id was deleted just now. */
  function mergeBTRecord(record: Task | null | undefined): BTEntry | null {
    if (!record || typeof record !== 'object') return null
    const entry = normalizeBTTask(record)
    if (isRecentlyDeleted(entry.id)) return null
    const listed = btIndex.get(entry.id)
    if (listed) {
      copyKeys(listed, entry)
      triggerRef(btTasks)
      return listed
    }
    btTasks.value.push(entry)
    btIndex.set(entry.id, entry)
    triggerRef(btTasks)
    return entry
  }

  function onBTTaskUpdated(ev: BridgeEvent): void {
    mergeBTRecord(ev.data as Task)
  }

  const handlers: Record<(typeof TASK_EVENTS)[number], (ev: BridgeEvent) => void> = {
    tasks_updated: onTasksUpdated,
    task_updated: onTaskUpdated,
    bt_tasks_updated: onBTTasksUpdated,
    bt_task_updated: onBTTaskUpdated,
  }

  async function loadTasks(): Promise<void> {
    const b = bridge()
    try {
      tasks.value = asList<DownloadTask>(await b.call('GetTasks'))
      reindexTasks()
    } catch (err) {
      console.error('[Store] 加载任务失败:', err)
    }
    try {
      btTasks.value = asList<Task>(await b.call('BTGetTasks')).map(normalizeBTTask)
      reindexBT()
    } catch (err) {
      console.error('[Store] 加载 BT 任务失败:', getBTError(err))
    }
    // A later load (after a clean-up) never leaves two listeners on one event.
    for (const name of TASK_EVENTS) {
      b.off(name)
      b.on(name, handlers[name])
    }
  }

  // ---- settings ----

  function applySettingsSnapshot(s: AppSettings): void {
    settings.value = s
    const limit = s.speed_limit
    if (typeof limit === 'number' && Number.isFinite(limit) && limit >= 0) globalSpeedLimit.value = limit
    const max = s.max_concurrent_tasks
    if (typeof max === 'number' && Number.isInteger(max) && max > 0) maxConcurrentTasks.value = max
  }

  async function loadSettings(force = false): Promise<AppSettings | null> {
    if (!force && settings.value) {
      applySettingsSnapshot(settings.value)
      return settings.value
    }
    if (!force && settingsRead) return settingsRead
    const read = (async () => {
      const s = await bridge().call('GetSettings')
      if (s) applySettingsSnapshot(s)
      return s ?? null
    })()
    settingsRead = read
    try {
      return await read
    } finally {
      if (settingsRead === read) settingsRead = null
    }
  }

  /** Runs `op` after every earlier queued write has ended, however it ended. */
  function enqueue<T>(op: () => Promise<T>): Promise<T> {
    const run = writeChain.then(op, op)
    writeChain = run.catch(() => undefined)
    return run
  }

  async function readFresh(): Promise<AppSettings> {
    const fresh = await bridge().call('GetSettings')
    if (!fresh) throw new Error('未能读取应用设置')
    return deepCopy(fresh)
  }

  function updateQuickSettings(patch: Partial<AppSettings>): Promise<AppSettings> {
    return enqueue(async () => {
      const copy = await readFresh()
      for (const key of Object.keys(patch)) copy[key] = patch[key]
      await bridge().call('SaveSettings', copy)
      const reread = await bridge().call('GetSettings')
      const applied = reread ?? copy
      applySettingsSnapshot(applied)
      return applied
    })
  }

  function updateBTQuickSettings(patch: Partial<BTSettings>): Promise<BTSettings> {
    return enqueue(async () => {
      const copy = await readFresh()
      copy.bt_settings = { ...(copy.bt_settings ?? {}), ...patch }
      await bridge().call('SaveSettings', copy)
      applySettingsSnapshot(copy)
      return copy.bt_settings
    })
  }

  function banBTPeerIP(rawIP: string): Promise<{ ip: string; added: boolean }> {
    const ip = String(rawIP ?? '').trim().toLowerCase()
    if (!ip) return Promise.reject(new Error('节点 IP 不能为空'))
    return enqueue(async () => {
      const copy = await readFresh()
      const bt = copy.bt_settings ?? {}
      const listed = asList<string>(bt.banned_peer_ips).map((s) => String(s).trim()).filter((s) => s !== '')
      if (listed.some((s) => s.toLowerCase() === ip)) {
        applySettingsSnapshot(copy)
        return { ip, added: false }
      }
      copy.bt_settings = { ...bt, banned_peer_ips: [...listed, ip] }
      await bridge().call('SaveSettings', copy)
      const reread = await bridge().call('GetSettings')
      applySettingsSnapshot(reread ?? copy)
      return { ip, added: true }
    })
  }

  function setSpeedLimit(value: number): Promise<void> {
    return enqueue(async () => {
      await bridge().call('SetGlobalSpeedLimit', value)
      globalSpeedLimit.value = value
      if (settings.value) settings.value = { ...settings.value, speed_limit: value }
    })
  }

  function setMaxConcurrentTasks(value: number): Promise<void> {
    return enqueue(async () => {
      await bridge().call('SetMaxConcurrentTasks', value)
      maxConcurrentTasks.value = value
      if (settings.value) settings.value = { ...settings.value, max_concurrent_tasks: value }
    })
  }

  // ---- HTTP/FTP and shared task operations ----

  function appendCreated(task: DownloadTask | null): DownloadTask | null {
    if (task && typeof task.id === 'string' && !taskIndex.has(task.id)) {
      tasks.value.push(task)
      taskIndex.set(task.id, task)
      triggerRef(tasks)
    }
    return task ? (taskIndex.get(task.id) ?? task) : null
  }

  async function createTask(url: string, fileName: string, config: DownloadConfig | null) {
    return appendCreated(await bridge().call('CreateTask', url, fileName, config))
  }

  async function createTaskWithMeta(url: string, fileName: string, config: DownloadConfig | null, meta: FileMetadata | null) {
    return appendCreated(await bridge().call('CreateTaskWithMeta', url, fileName, config, meta))
  }

  function startTask(id: string): Promise<void> {
    return isBTId(id) ? bridge().call('BTStartTask', stripBTPrefix(id)) : bridge().call('StartTask', id)
  }

  function pauseTask(id: string): Promise<void> {
    return isBTId(id) ? bridge().call('BTPauseTask', stripBTPrefix(id)) : bridge().call('PauseTask', id)
  }

  function recheckBTTask(id: string): Promise<void> {
    return bridge().call('BTRecheckTask', stripBTPrefix(id))
  }

  async function deleteTask(id: string, deleteFiles = false): Promise<void> {
    markDeleted(id)
    try {
      if (isBTId(id)) {
        await bridge().call('BTDeleteTask', { id: stripBTPrefix(id), delete_data: deleteFiles })
        btTasks.value = btTasks.value.filter((t) => t.id !== id)
        btIndex.delete(id)
      } else {
        await bridge().call('DeleteTask', id, deleteFiles)
        tasks.value = tasks.value.filter((t) => t.id !== id)
        taskIndex.delete(id)
      }
      releaseDeleted(id, RECENTLY_DELETED_MS)
    } catch (err) {
      releaseDeleted(id, 0)
      if (isBTId(id)) {
        try {
          mergeBTRecord(await bridge().call('BTGetTask', stripBTPrefix(id)))
        } catch (readErr) {
          console.error('[Store] 回读删除失败的 BT 任务失败:', getBTError(readErr))
        }
      }
      throw err
    }
  }

  const openFile = (id: string) => bridge().call('OpenFile', id)
  const openFolder = (id: string) => bridge().call('OpenFolder', id)
  const updateTaskConfig = (id: string, config: DownloadConfig | null) => bridge().call('UpdateTaskConfig', id, config)
  const resetTask = (id: string) => bridge().call('ResetTask', id)
  const probeURL = (url: string, config: DownloadConfig | null) => bridge().call('ProbeURL', url, config)
  const verifyChecksum = (id: string, algorithm: string, expected: string) =>
    bridge().call('VerifyFileChecksum', id, algorithm, expected)
  const computeChecksum = (id: string, algorithm: string) => bridge().call('ComputeFileChecksum', id, algorithm)
  const cancelComputeChecksum = (id: string) => bridge().call('CancelComputeChecksum', id)
  const cleanDeletedTasksByIDs = (ids: string[]) => bridge().call('CleanDeletedTasksByIDs', ids)
  const getAppVersion = () => bridge().call('GetAppVersion')

  // ---- BitTorrent ----

  const inspectBTTorrentFile = (path: string) => bridge().call('BTInspectTorrentFile', path)
  const startBTMagnetInspection = (magnetURI: string, allowPublicDiscovery: boolean) =>
    bridge().call('BTStartMagnetInspection', { magnet_uri: magnetURI, allow_public_discovery: allowPublicDiscovery })
  const waitBTMagnetInspection = (operationId: string) => bridge().call('BTWaitMagnetInspection', operationId)
  async function cancelBTMagnetInspection(operationId: string): Promise<void> {
    if (operationId) await bridge().call('BTCancelMagnetInspection', operationId)
  }
  async function removeBTMetadataPreview(token: string): Promise<void> {
    if (token) await bridge().call('BTRemoveMetadataPreview', token)
  }
  const getWhatslinkScreenshots = (infoHash: string) => bridge().call('GetWhatslinkScreenshots', infoHash)
  const getBTTaskMagnetURI = (id: string) => bridge().call('BTGetTaskMagnetURI', stripBTPrefix(id))
  const getBTTaskDetails = (id: string, offset: number, limit: number) =>
    bridge().call('BTGetTaskDetails', stripBTPrefix(id), offset, limit)
  const exportBTTorrentFile = (id: string) => bridge().call('BTExportTorrentFile', stripBTPrefix(id))

  async function createBTTask(req: AddTaskRequest) {
    return mergeBTRecord(await bridge().call('BTCreateTask', req))
  }
  async function getBTTask(id: string) {
    return mergeBTRecord(await bridge().call('BTGetTask', stripBTPrefix(id)))
  }
  async function updateBTTask(req: UpdateTaskRequest) {
    return mergeBTRecord(await bridge().call('BTUpdateTask', { ...req, id: stripBTPrefix(req.id) }))
  }

  function selectTask(ids: string | string[] | null): void {
    taskToSelect.value = ids
  }

  return {
    tasks, btTasks, allTasks, settings, globalSpeedLimit, maxConcurrentTasks, taskToSelect,
    loadTasks, loadSettings, applySettingsSnapshot, updateQuickSettings, updateBTQuickSettings, banBTPeerIP,
    setSpeedLimit, setMaxConcurrentTasks, createTask, createTaskWithMeta, startTask, pauseTask, recheckBTTask,
    deleteTask, openFile, openFolder, updateTaskConfig, resetTask, probeURL, verifyChecksum, computeChecksum,
    cancelComputeChecksum, cleanDeletedTasksByIDs, getAppVersion, inspectBTTorrentFile, startBTMagnetInspection,
    waitBTMagnetInspection, cancelBTMagnetInspection, removeBTMetadataPreview, getWhatslinkScreenshots,
    getBTTaskMagnetURI, getBTTaskDetails, exportBTTorrentFile, createBTTask, getBTTask, updateBTTask, getBTError,
    selectTask, isRecentlyDeleted,
  }
})
