import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useDownloadStore } from '../src/store/download'
import { useTaskActions } from '../src/components/tasks/taskActions'
import { answer, currentConfirm } from '../src/kit/confirm'
import { clear as clearToasts, toasts } from '../src/kit/toast'
import type { DownloadTask, Task } from '../src/types/records'
import { backendError, deferred, FakeBackend, flush } from './support/fakeBackend'

function http(id: string, extra: Partial<DownloadTask> = {}): DownloadTask {
  return { id, url: `http://127.0.0.1/${id}`, path: '/d', file_name: `${id}.bin`, total_size: 100, downloaded: 0, status: 'paused', speed: 0, eta: 0, ...extra }
}

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
  clearToasts()
})
afterEach(() => clearToasts())

async function setup(list: DownloadTask[], bt: Task[] = []) {
  backend.handle('GetTasks', () => list).handle('BTGetTasks', () => bt)
  const store = useDownloadStore()
  await store.loadTasks()
  return { store, actions: useTaskActions() }
}

const shown = () => toasts.map((t) => [t.severity, t.summary, t.detail])
const order = () => backend.calls.filter((c) => /^(BT)?(Start|Pause)Task$/.test(c.method)).map((c) => `${c.method}:${String(c.args[0])}`)

describe('batch actions', () => {
  it('"全部暂停" pauses the queued entries first, skips what cannot pause, and counts failures', async () => {
    const { store, actions } = await setup(
      [http('d1', { status: 'downloading' }), http('p', { status: 'paused' }), http('q1', { status: 'queued' }), http('d2', { status: 'downloading' })],
      [{ id: 's', status: 'stopping' }, { id: 'q2', status: 'queued' }],
    )
    backend.handle('PauseTask', (id: string) => { if (id === 'd2') throw backendError('暂停超时') })
    await actions.pauseAll(store.allTasks)
    expect(order()).toEqual(['PauseTask:q1', 'BTPauseTask:q2', 'PauseTask:d1', 'PauseTask:d2'])
    expect(shown()).toEqual([['warn', '批量操作', '已暂停 3 个任务，1 个失败']])
    expect(actions.busy.size).toBe(0)
  })

  it('"全部开始" goes oldest first, skips a missing file and reports it apart', async () => {
    const { store, actions } = await setup([
      http('new', { created_time: '2024-03-01T00:00:00Z' }),
      http('gone', { created_time: '2024-01-01T00:00:00Z', file_missing: true }),
      http('done', { status: 'completed' }),
      http('old', { created_time: '2024-02-01T00:00:00Z' }),
      http('bad', { created_time: '2024-02-15T00:00:00Z' }),
    ])
    backend.handle('StartTask', (id: string) => { if (id === 'bad') throw backendError('磁盘已满') })
    await actions.startAll(store.allTasks)
    expect(order()).toEqual(['StartTask:old', 'StartTask:bad', 'StartTask:new'])
    expect(shown()).toEqual([['warn', '批量操作', '已启动 2 个任务，1 个失败，1 个文件丢失需单独确认']])
  })

  it('a clean over the scope reloads the lists and says how many went', async () => {
    const { store, actions } = await setup([http('a', { status: 'completed' }), http('b')], [{ id: 'x' }])
    backend.handle('CleanDeletedTasksByIDs', () => 1)
    const clean = actions.clean(store.allTasks, false)
    await flush()
    expect(currentConfirm.value?.message).toBe('确定要清理当前筛选的 2 个普通任务中本地文件已丢失的已完成任务吗？')
    answer(true)
    await clean
    expect(backend.callsOf('CleanDeletedTasksByIDs')[0]!.args).toEqual([['a', 'b']])
    expect(backend.callsOf('GetTasks').length).toBe(2)
    expect(shown()).toEqual([['success', '清理完成', '已清理 1 个任务']])
  })
})

describe('entry actions', () => {
  it('removing three tasks with their files shows one "已删除所有文件" per task, and a failure apart', async () => {
    const { store, actions } = await setup([http('a'), http('b'), http('c'), http('d')])
    backend.handle('DeleteTask', (id: string) => { if (id === 'c') throw backendError('权限不足') })
    const gone = await actions.remove(store.tasks.slice(0, 4), true)
    expect(gone).toEqual(['a', 'b', 'd'])
    expect(backend.callsOf('DeleteTask').map((c) => c.args)).toEqual([['a', true], ['b', true], ['c', true], ['d', true]])
    expect(shown()).toEqual([
      ['success', '已删除所有文件', 'a.bin'], ['success', '已删除所有文件', 'b.bin'], ['error', '删除文件失败', '权限不足'], ['success', '已删除所有文件', 'd.bin'],
    ])
    expect(store.tasks.map((t) => t.id)).toEqual(['c'])
  })

  it('a start whose file is gone asks first, then resets and starts; declining does nothing', async () => {
    const { store, actions } = await setup([http('m', { file_missing: true, downloaded: 40 })])
    const t = store.tasks[0]!
    let run = actions.start(t)
    await flush()
    expect([currentConfirm.value?.header, currentConfirm.value?.message]).toEqual(['文件丢失', '检测到本地文件已丢失，是否重新下载？这将重置任务进度。'])
    answer(false)
    await run
    expect(backend.calls.filter((c) => c.method === 'ResetTask' || c.method === 'StartTask')).toEqual([])
    run = actions.start(t)
    await flush()
    answer(true)
    await run
    expect(backend.calls.filter((c) => c.method === 'ResetTask' || c.method === 'StartTask').map((c) => c.method)).toEqual(['ResetTask', 'StartTask'])
  })

  it('a busy entry takes no other action until its own one ends, and a failure clears the mark', async () => {
    const { store, actions } = await setup([http('a', { status: 'downloading' })])
    const t = store.tasks[0]!
    const held = deferred()
    backend.handle('PauseTask', () => held.promise)
    const pausing = actions.pause(t)
    await flush()
    expect(actions.busy.get('a')).toBe('pausing')
    await actions.pause(t)
    await actions.remove([t], false)
    expect(backend.callsOf('PauseTask').length).toBe(1)
    expect(backend.callsOf('DeleteTask').length).toBe(0)
    held.reject(backendError('后端繁忙'))
    await pausing
    expect(actions.busy.has('a')).toBe(false)
    expect(shown()).toEqual([['error', '暂停失败', '后端繁忙']])
  })

  it('a BitTorrent failure names the path', async () => {
    const { store, actions } = await setup([], [{ id: '7', status: 'paused', selected_size: 10 }])
    backend.handle('BTStartTask', () => { throw backendError('保存目录不可写', { code: 'BT_STORAGE', path: '/data/x' }) })
    await actions.start(store.btTasks[0]!)
    expect(shown()).toEqual([['error', '启动失败', '保存目录不可写（路径：/data/x）']])
  })
})
