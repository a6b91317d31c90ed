import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useDownloadStore } from '../src/store/download'
import { normalizeBTTask } from '../src/lib/btEntry'
import { getBTError, btErrorText } from '../src/lib/btError'
import { BridgeError } from '../src/bridge/client'
import type { AppSettings, DownloadTask, Task } from '../src/types/records'
import { backendError, deferred, FakeBackend, flush } from './support/fakeBackend'

function task(id: string, extra: Partial<DownloadTask> = {}): DownloadTask {
  return { id, url: `http://127.0.0.1/${id}`, path: '/d', file_name: `${id}.bin`, total_size: 100, downloaded: 0, status: 'downloading', speed: 10, eta: 0, ...extra }
}

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
})
afterEach(() => {
  vi.useRealTimers()
})

async function loadedStore(httpTasks: DownloadTask[] = [], bt: Task[] = []) {
  backend.handle('GetTasks', () => httpTasks).handle('BTGetTasks', () => bt)
  const store = useDownloadStore()
  await store.loadTasks()
  return store
}

describe('task events', () => {
  it('an id deleted 1 s ago is not re-added by tasks_updated, and is after 3 s', async () => {
    vi.useFakeTimers()
    const store = await loadedStore([task('1'), task('2')])
    backend.handle('DeleteTask', () => null)
    await store.deleteTask('1', true)
    expect(backend.callsOf('DeleteTask')[0]!.args).toEqual(['1', true])
    expect(store.tasks.map((t) => t.id)).toEqual(['2'])

    vi.advanceTimersByTime(1000)
    backend.push('tasks_updated', [task('1', { downloaded: 50 }), task('2', { downloaded: 60 })])
    backend.push('task_updated', task('1', { status: 'paused' }))
    expect(store.tasks.map((t) => t.id)).toEqual(['2'])
    expect(store.tasks[0]!.downloaded).toBe(60)

    vi.advanceTimersByTime(2000)
    backend.push('tasks_updated', [task('1', { downloaded: 70 })])
    expect(store.tasks.map((t) => [t.id, t.downloaded])).toEqual([['2', 60], ['1', 70]])
  })

  it('tasks_updated copies onto listed tasks, appends new ones in order and leaves absent ones alone', async () => {
    const store = await loadedStore([task('a', { speed: 1 }), task('b', { status: 'paused', speed: 0 })])
    const listedA = store.tasks[0]
    backend.push('tasks_updated', [task('c'), task('a', { speed: 500, extra_key: 'x' }), task('d')])
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd'])
    expect(store.tasks[0]).toBe(listedA)
    expect(store.tasks[0]!.speed).toBe(500)
    expect(store.tasks[0]!.extra_key).toBe('x')
    expect(store.tasks[1]!.status).toBe('paused')
    // An empty event changes nothing.
    backend.push('tasks_updated', [])
    backend.push('tasks_updated', null)
    expect(store.tasks.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd'])
    // HTTP/FTP tasks come first in the combined list.
    backend.push('bt_task_updated', { id: '9', name: 'bt', status: 'downloading' })
    expect(store.allTasks.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd', 'bt:9'])
  })

  it('an empty bt_tasks_updated empties the BitTorrent list; a full one replaces it, without recently deleted ids', async () => {
    vi.useFakeTimers()
    const store = await loadedStore([], [{ id: '1', name: 'one' }, { id: '2', name: 'two' }])
    expect(store.btTasks.map((t) => t.id)).toEqual(['bt:1', 'bt:2'])
    backend.handle('BTDeleteTask', () => ({ id: '2', record_deleted: true }))
    await store.deleteTask('bt:2', false)
    expect(backend.callsOf('BTDeleteTask')[0]!.args).toEqual([{ id: '2', delete_data: false }])
    backend.push('bt_tasks_updated', [{ id: '3' }, { id: '2' }, { id: '1' }])
    expect(store.btTasks.map((t) => t.id)).toEqual(['bt:3', 'bt:1'])
    backend.push('bt_task_updated', { id: '2', name: 'late' })
    expect(store.btTasks.map((t) => t.id)).toEqual(['bt:3', 'bt:1'])
    backend.push('bt_tasks_updated', [])
    expect(store.btTasks).toEqual([])
    backend.push('bt_task_updated', { id: '3', name: 'back' })
    expect(store.btTasks.map((t) => t.file_name)).toEqual(['back'])
  })

  it('a second loadTasks leaves one store listener per task event', async () => {
    const store = await loadedStore()
    await store.loadTasks()
    for (const name of ['tasks_updated', 'task_updated', 'bt_tasks_updated', 'bt_task_updated']) {
      expect(backend.client.listenerCount(name)).toBe(1)
    }
  })

  it('a failed list load keeps the list, is logged, and still installs the listeners', async () => {
    const store = await loadedStore([task('1')])
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    backend.handle('GetTasks', () => { throw backendError('数据库忙') })
    backend.handle('BTGetTasks', () => { throw backendError('BT 未启用', '{"code":"BT_DISABLED"}') })
    await store.loadTasks()
    expect(store.tasks.map((t) => t.id)).toEqual(['1'])
    expect(logged.mock.calls.map((c) => c[0])).toEqual(['[Store] 加载任务失败:', '[Store] 加载 BT 任务失败:'])
    expect(logged.mock.calls[1]![1]).toMatchObject({ code: 'BT_DISABLED', message: 'BT 未启用' })
    backend.push('task_updated', task('2'))
    expect(store.tasks.map((t) => t.id)).toEqual(['1', '2'])
  })

  it('a created task is listed once even when its task_updated came first', async () => {
    const store = await loadedStore()
    const reply = deferred<DownloadTask>()
    backend.handle('CreateTask', () => reply.promise)
    const creating = store.createTask('http://127.0.0.1/x', '', null)
    await flush()
    backend.push('task_updated', task('new', { status: 'paused' }))
    reply.resolve(task('new', { status: 'paused' }))
    await creating
    expect(store.tasks.map((t) => t.id)).toEqual(['new'])
  })
})

describe('deleting', () => {
  it('a failed BitTorrent delete restores the entry from a fresh read and passes the first failure on', async () => {
    const store = await loadedStore([], [{ id: '5', name: 'old', status: 'seeding' }])
    backend.handle('BTDeleteTask', () => { throw backendError('删除失败', { code: 'BT_DELETE_FAILED', path: '/data/x' }) })
    backend.handle('BTGetTask', () => ({ id: '5', name: 'fresh', status: 'delete_failed' }))
    const err = await store.deleteTask('bt:5', true).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(BridgeError)
    expect(btErrorText(err)).toBe('删除失败（路径：/data/x）')
    expect(backend.callsOf('BTGetTask')[0]!.args).toEqual(['5'])
    expect(store.btTasks.map((t) => [t.id, t.file_name, t.status])).toEqual([['bt:5', 'fresh', 'delete_failed']])
    // The id left the guard at once: its events count again.
    backend.push('bt_task_updated', { id: '5', name: 'fresh', status: 'seeding' })
    expect(store.btTasks[0]!.status).toBe('seeding')
  })

  it('a failed HTTP/FTP delete keeps the task and rejects', async () => {
    const store = await loadedStore([task('1')])
    backend.handle('DeleteTask', () => { throw backendError('任务不存在') })
    await expect(store.deleteTask('1')).rejects.toThrow('任务不存在')
    expect(backend.callsOf('DeleteTask')[0]!.args).toEqual(['1', false])
    backend.push('task_updated', task('1', { status: 'paused' }))
    expect(store.tasks[0]!.status).toBe('paused')
  })
})

describe('settings', () => {
  function settingsBackend(initial: AppSettings) {
    let stored: AppSettings = JSON.parse(JSON.stringify(initial))
    const saves: AppSettings[] = []
    backend.handle('GetSettings', async () => {
      // The answer comes after other work got its chance to interleave.
      await flush(5)
      return JSON.parse(JSON.stringify(stored))
    })
    backend.handle('SaveSettings', async (s: AppSettings) => {
      await flush(5)
      saves.push(s)
      stored = JSON.parse(JSON.stringify(s))
    })
    backend.handle('SetGlobalSpeedLimit', () => null).handle('SetMaxConcurrentTasks', () => null)
    return { saves, stored: () => stored }
  }

  it('two quick settings writes never save over each other', async () => {
    const { saves, stored } = settingsBackend({ speed_limit: 0, max_concurrent_tasks: 3, enable_notification: false, bt_settings: { enabled: true, max_upload_speed: 0, max_active_tasks: 5 } })
    const store = useDownloadStore()
    const results = await Promise.all([
      store.updateQuickSettings({ enable_notification: true }),
      store.updateBTQuickSettings({ max_upload_speed: 204800 }),
      store.updateBTQuickSettings({ max_active_tasks: 8 }),
      store.setSpeedLimit(10485760),
      store.setMaxConcurrentTasks(7),
    ])
    expect(saves).toHaveLength(3)
    expect(stored()).toMatchObject({ enable_notification: true, bt_settings: { enabled: true, max_upload_speed: 204800, max_active_tasks: 8 } })
    expect(results[2]).toEqual({ enabled: true, max_upload_speed: 204800, max_active_tasks: 8 })
    expect(store.globalSpeedLimit).toBe(10485760)
    expect(store.maxConcurrentTasks).toBe(7)
    expect(store.settings).toMatchObject({ speed_limit: 10485760, max_concurrent_tasks: 7, enable_notification: true })
    // Each write began only when the one before it had ended.
    expect(backend.calls.map((c) => c.method)).toEqual([
      'GetSettings', 'SaveSettings', 'GetSettings',
      'GetSettings', 'SaveSettings',
      'GetSettings', 'SaveSettings',
      'SetGlobalSpeedLimit', 'SetMaxConcurrentTasks',
    ])
  })

  it('a failed write is reported to its own caller only and does not stop the next', async () => {
    const { saves } = settingsBackend({ bt_settings: { max_download_speed: 0 } })
    let first = true
    backend.handle('SaveSettings', (s: AppSettings) => {
      if (first) {
        first = false
        throw backendError('保存设置失败: 磁盘已满')
      }
      saves.push(s)
    })
    const store = useDownloadStore()
    const a = store.updateBTQuickSettings({ max_download_speed: 1 })
    const b = store.updateBTQuickSettings({ max_download_speed: 2 })
    await expect(a).rejects.toThrow('保存设置失败: 磁盘已满')
    await expect(b).resolves.toEqual({ max_download_speed: 2 })
    expect(saves.map((s) => s.bt_settings?.max_download_speed)).toEqual([2])
  })

  it('updateQuickSettings fails with "未能读取应用设置" when no settings come back', async () => {
    backend.handle('GetSettings', () => null)
    const store = useDownloadStore()
    await expect(store.updateQuickSettings({ ui_scale: 100 })).rejects.toThrow('未能读取应用设置')
    expect(backend.callsOf('SaveSettings')).toHaveLength(0)
  })

  it('one settings read is shared by concurrent callers; a loaded snapshot is reused unless forced', async () => {
    const reply = deferred<AppSettings>()
    backend.handle('GetSettings', () => reply.promise)
    const store = useDownloadStore()
    const a = store.loadSettings()
    const b = store.loadSettings()
    await flush()
    expect(backend.callsOf('GetSettings')).toHaveLength(1)
    reply.resolve({ speed_limit: 2048, max_concurrent_tasks: 9 })
    expect(await a).toEqual(await b)
    expect(store.globalSpeedLimit).toBe(2048)
    await store.loadSettings()
    expect(backend.callsOf('GetSettings')).toHaveLength(1)
    backend.handle('GetSettings', () => ({ speed_limit: 1 }))
    await store.loadSettings(true)
    expect(backend.callsOf('GetSettings')).toHaveLength(2)
    expect(store.globalSpeedLimit).toBe(1)
  })

  it.each([
    [{ speed_limit: -1, max_concurrent_tasks: 0 }, 0, 5],
    [{ speed_limit: Number.NaN, max_concurrent_tasks: 2.5 }, 0, 5],
    [{ speed_limit: 0, max_concurrent_tasks: 12 }, 0, 12],
    [{ speed_limit: 1048576 }, 1048576, 5],
  ])('applySettingsSnapshot(%j) copies only sound limits', (s, limit, max) => {
    const store = useDownloadStore()
    store.applySettingsSnapshot(s as AppSettings)
    expect(store.settings).toBe(s)
    expect([store.globalSpeedLimit, store.maxConcurrentTasks]).toEqual([limit, max])
  })

  it('banBTPeerIP adds a trimmed lower-cased IP once', async () => {
    const { saves } = settingsBackend({ bt_settings: { banned_peer_ips: [' 10.0.0.1 ', '', 'FE80::1'] } })
    const store = useDownloadStore()
    await expect(store.banBTPeerIP('  fe80::1 ')).resolves.toEqual({ ip: 'fe80::1', added: false })
    expect(saves).toHaveLength(0)
    await expect(store.banBTPeerIP(' 192.168.1.9 ')).resolves.toEqual({ ip: '192.168.1.9', added: true })
    expect(saves[0]!.bt_settings?.banned_peer_ips).toEqual(['10.0.0.1', 'FE80::1', '192.168.1.9'])
    await expect(store.banBTPeerIP('   ')).rejects.toThrow('节点 IP 不能为空')
  })
})

describe('BitTorrent entries', () => {
  it.each<[string, Task, Record<string, unknown>]>([
    ['an unnamed record', { id: '1' }, { id: 'bt:1', bt_id: '1', file_name: '未命名 BT 任务', discovery_mode: 'bt', path: '', url: '', total_size: 0, downloaded: 0, eta: 0, speed: 0 }],
    ['a private record without a discovery mode', { id: '2', private: true, discovery_mode: '' }, { discovery_mode: 'pt' }],
    ['a given discovery mode', { id: '3', private: true, discovery_mode: 'bt' }, { discovery_mode: 'bt' }],
    ['a seeding record', { id: '4', status: 'seeding', download_speed: 0, upload_speed: 300, selected_size: 10, selected_completed: 10 }, { speed: 300, eta: 0 }],
    ['a downloading record', { id: '5', status: 'downloading', download_speed: 3, upload_speed: 7, selected_size: 100, selected_completed: 90 }, { speed: 3, eta: 4_000_000_000 }],
    ['a record past its size', { id: '6', status: 'downloading', download_speed: 3, selected_size: 10, selected_completed: 20 }, { eta: 0 }],
    ['roots and magnet', { id: '7', save_root: '/s', content_root: '/s/c', magnet_uri: 'magnet:?xt=x' }, { path: '/s/c', url: 'magnet:?xt=x' }],
    ['a save root only', { id: '8', save_root: '/s' }, { path: '/s' }],
    ['checking progress above 100', { id: '9', checking_progress: 140 }, { checking_progress: 100 }],
    ['checking progress below 0', { id: '10', checking_progress: -3 }, { checking_progress: 0 }],
  ])('%s', (_label, record, want) => {
    const entry = normalizeBTTask(record)
    expect(entry).toMatchObject({ task_type: 'bt', file_missing: false, chunks: [], category_id: '', ...want })
  })

  it('startTask and pauseTask go to the BitTorrent methods for "bt:" ids, without the prefix', async () => {
    const store = await loadedStore()
    await store.startTask('bt:7')
    await store.startTask('17')
    await store.pauseTask('bt:7')
    await store.pauseTask('17')
    expect(backend.calls.slice(2).map((c) => [c.method, c.args])).toEqual([
      ['BTStartTask', ['7']], ['StartTask', ['17']], ['BTPauseTask', ['7']], ['PauseTask', ['17']],
    ])
  })

  it('records returned by calls are merged and answered as the listed entry', async () => {
    const store = await loadedStore([], [{ id: '1', name: 'a', status: 'paused' }])
    backend.handle('BTGetTask', () => ({ id: '1', name: 'a', status: 'downloading', download_speed: 5 }))
    const merged = await store.getBTTask('bt:1')
    expect(merged).toBe(store.btTasks[0])
    expect(merged).toMatchObject({ status: 'downloading', speed: 5 })
    backend.handle('BTCreateTask', () => ({ id: '2', name: 'b' }))
    await store.createBTTask({ preview_token: 't', save_root: '/d', files: [], start: true, discovery_mode: 'bt', sequential: false, seed_policy: null })
    expect(store.btTasks.map((t) => t.id)).toEqual(['bt:1', 'bt:2'])
  })

  it('empty operation ids and preview tokens are never sent', async () => {
    const store = await loadedStore()
    await store.cancelBTMagnetInspection('')
    await store.removeBTMetadataPreview('')
    await store.cancelBTMagnetInspection('op')
    expect(backend.calls.slice(2).map((c) => c.method)).toEqual(['BTCancelMagnetInspection'])
  })
})

describe('getBTError', () => {
  const record = { code: 'BT_DUPLICATE_INFOHASH', operation: 'create', task_id: '12', path: '/p', message: '任务已存在', details: { existing_task_id: '12' } }
  const decoded = { code: 'BT_DUPLICATE_INFOHASH', operation: 'create', taskId: '12', path: '/p', message: '任务已存在', details: { existing_task_id: '12' } }
  it.each<[string, unknown, Record<string, unknown>]>([
    ['a record cause', new BridgeError('outer', record), decoded],
    ['a JSON-text cause decodes as the record', new BridgeError('outer', JSON.stringify(record)), decoded],
    ['a text cause that does not parse counts as none', new BridgeError('外部消息', '{not json'), { code: '', message: '外部消息', details: {} }],
    ['an empty cause falls back to the message', new BridgeError('保存失败', {}), { code: '', taskId: '', path: '', message: '保存失败' }],
    ['a plain text error', '直接的文字', { message: '直接的文字' }],
    ['nothing at all', undefined, { message: '未知错误' }],
    ['an error without a message', new Error(''), { message: '未知错误' }],
    ['non-text details become text', new BridgeError('x', { details: { task_created: true, n: 3 } }), { details: { task_created: 'true', n: '3' } }],
  ])('%s', (_label, err, want) => {
    expect(getBTError(err)).toMatchObject(want)
  })
})
