// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import TaskDetailsDialog from '../src/components/details/TaskDetailsDialog.vue'
import { useDownloadStore } from '../src/store/download'
import { toasts, clear as clearToasts } from '../src/kit/toast'
import { answer } from '../src/kit/confirm'
import { backendError, deferred, FakeBackend, flush } from './support/fakeBackend'
import type { DownloadTask, Task } from '../src/types/records'

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
  backend.handle('GetSettings', () => ({ bt_settings: { banned_peer_ips: ['198.51.100.9'] } }))
})
afterEach(() => {
  vi.useRealTimers()
  clearToasts()
  document.body.innerHTML = ''
})

const btRecord: Task = { id: 'h1', name: 'show', status: 'downloading', selected_size: 100, selected_completed: 10 }

async function openBT(detailsFor: () => Record<string, unknown>) {
  backend.handle('GetTasks', () => []).handle('BTGetTasks', () => [btRecord])
  backend.handle('BTGetTask', () => btRecord).handle('BTGetTaskDetails', detailsFor)
  const store = useDownloadStore()
  await store.loadTasks()
  const wrapper = mount(TaskDetailsDialog, { props: { visible: true, task: store.btTasks[0]! }, attachTo: document.body })
  await flush()
  return { store, wrapper }
}

describe('BitTorrent details', () => {
  it('an inactive answer stops the 2 s poll; the next status change starts it again', async () => {
    vi.useFakeTimers()
    let active = true
    const { wrapper } = await openBT(() => ({ active, peers: [], piece_count: 10 }))
    const loads = () => backend.callsOf('BTGetTaskDetails').length
    expect(backend.callsOf('BTGetTaskDetails')[0]!.args).toEqual(['h1', 0, 1])
    await vi.advanceTimersByTimeAsync(2000)
    expect(loads()).toBe(2)
    active = false
    await vi.advanceTimersByTimeAsync(2000)
    expect(loads()).toBe(3)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(loads()).toBe(3)

    active = true
    backend.push('bt_task_updated', { ...btRecord, status: 'seeding' })
    await vi.advanceTimersByTimeAsync(0)
    expect(loads()).toBe(4)
    await vi.advanceTimersByTimeAsync(2000)
    expect(loads()).toBe(5)
    // Closing stops it for good.
    await wrapper.setProps({ visible: false })
    await vi.advanceTimersByTimeAsync(10_000)
    expect(loads()).toBe(5)
    wrapper.unmount()
  })

  it('a peer in brackets with zone and port bans the bare lower-cased IP; peer texts stay text', async () => {
    backend.handle('SaveSettings', () => null)
    const { wrapper } = await openBT(() => ({
      active: true, piece_count: 10,
      peers: [
        { address: '[FE80::1%eth0]:6881', client: '<img src=x onerror=alert(1)>', remote_piece_count: 5 },
        { address: '198.51.100.9:6881', client: 'banned' },
      ],
    }))
    const peersTab = [...document.querySelectorAll('.dt-views button')].find((b) => b.textContent === '节点') as HTMLButtonElement
    peersTab.click()
    await flush()
    expect(document.querySelector('img[src="x"]')).toBeNull()
    expect(document.body.textContent).toContain('<img src=x onerror=alert(1)>')
    const bans = [...document.querySelectorAll<HTMLButtonElement>('button[aria-label="封禁该节点 IP"], button[aria-label="该 IP 已封禁"]')]
    expect(bans.map((b) => b.disabled)).toEqual([false, true])
    bans[0]!.click()
    await flush()
    answer(true)
    await flush(60)
    const saved = backend.callsOf('SaveSettings')[0]!.args[0] as { bt_settings: { banned_peer_ips: string[] } }
    expect(saved.bt_settings.banned_peer_ips).toEqual(['198.51.100.9', 'fe80::1'])
    expect(toasts.map((t) => [t.summary, t.detail])).toContainEqual(['节点 IP 已封禁', 'fe80::1 · 规则对全部 BT 任务生效，命中的活动连接会立即断开。'])
    wrapper.unmount()
  })

  it('the tracker table shows one row for a URL reported by the torrent and globally', async () => {
    const { wrapper } = await openBT(() => ({
      active: true, trackers: [
        { url: 'udp://t.example:1', source: 'torrent', status: 'success' },
        { url: 'udp://t.example:1', source: 'global', status: 'error' },
      ],
    }))
    await flush()
    const rows = document.querySelectorAll('table[aria-label="Tracker 交互明细"] tbody tr')
    expect(rows).toHaveLength(1)
    expect(rows[0]!.textContent).toContain('种子自身')
    wrapper.unmount()
  })
})

describe('pieces view', () => {
  it('fetches each visible window once, 100 ms after the range settles, and the poll reloads them', async () => {
    vi.useFakeTimers()
    const { wrapper } = await openBT(() => ({ active: true, piece_count: 1200, completed_piece_count: 3, pieces: [] }))
    backend.handle('BTGetTaskDetails', (_id: never, offset: never, limit: never) => ({
      active: true, piece_count: 1200, completed_piece_count: 3,
      pieces: Array.from({ length: limit }, (_, i) => ({ index: (offset as number) + i, status: 'complete', priority: 'normal' })).filter((p) => p.index < 1200),
    }))
    const windowCalls = () => backend.callsOf('BTGetTaskDetails').map((c) => c.args.slice(1)).filter(([, limit]) => limit === 500)
    ;([...document.querySelectorAll('.dt-views button')].find((b) => b.textContent === '分片') as HTMLButtonElement).click()
    await vi.advanceTimersByTimeAsync(0)
    // The first fetch learns the piece count; the grid's range then asks for what it draws.
    expect(windowCalls()).toEqual([[0, 500]])
    await vi.advanceTimersByTimeAsync(99)
    expect(windowCalls()).toEqual([[0, 500]])
    await vi.advanceTimersByTimeAsync(1)
    expect(windowCalls()).toEqual([[0, 500], [500, 500]])
    expect(document.body.textContent).toContain('已缓存 1000 / 1200')
    expect(document.querySelector('.piece-cell[aria-label="分片 #0 · 已完成 · 普通"]')).not.toBeNull()
    await vi.advanceTimersByTimeAsync(2000)
    expect(windowCalls().slice(2)).toEqual([[0, 500], [500, 500]])
    wrapper.unmount()
  })
})

describe('HTTP/FTP details', () => {
  const done: DownloadTask = { id: '42', url: 'http://127.0.0.1/a', path: '/d', file_name: 'a.bin', total_size: 10, downloaded: 10, status: 'completed', speed: 0, eta: 0, chunks: [] }

  it('closing while SHA256 runs cancels the computation and shows "校验中止"', async () => {
    const run = deferred<string>()
    backend.handle('ComputeFileChecksum', () => run.promise).handle('CancelComputeChecksum', () => {
      run.reject(backendError('context canceled'))
      return null
    })
    const wrapper = mount(TaskDetailsDialog, { props: { visible: true, task: done }, attachTo: document.body })
    await nextTick()
    const byText = (t: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.includes(t)) as HTMLButtonElement
    byText('SHA256').click()
    await nextTick()
    byText('计算校验值').click()
    await flush()
    expect(backend.callsOf('ComputeFileChecksum')[0]!.args).toEqual(['42', 'sha256'])
    await wrapper.setProps({ visible: false })
    await flush(40)
    expect(backend.callsOf('CancelComputeChecksum')[0]!.args).toEqual(['42'])
    expect(toasts.map((t) => [t.severity, t.summary, t.detail])).toContainEqual(['info', '校验中止', '已取消计算'])
    wrapper.unmount()
  })

  it('a finished digest is shown as the algorithm and the digest', async () => {
    backend.handle('ComputeFileChecksum', (_id: never, algo: never) => (algo === 'md5' ? 'abc123' : 'x'))
    const wrapper = mount(TaskDetailsDialog, { props: { visible: true, task: { ...done, id: '43' } }, attachTo: document.body })
    await nextTick()
    ;([...document.querySelectorAll('button')].find((b) => b.textContent?.includes('计算校验值')) as HTMLButtonElement).click()
    await flush(40)
    expect(document.querySelector('.digest code')?.textContent).toBe('MD5:abc123')
    expect(toasts.map((t) => [t.summary, t.detail])).toContainEqual(['校验完成', 'MD5:abc123'])
    wrapper.unmount()
  })
})
