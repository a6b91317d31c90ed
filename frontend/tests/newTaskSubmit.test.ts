import { beforeEach, describe, expect, it } from 'vitest'
import type { DownloadConfig, DownloadTask, FileMetadata } from '../src/types/records'
import type { ToastMessage } from '../src/kit/toast'
import { submitTasks, type SubmitStore } from '../src/components/newtask/submit'
import { emptyForm } from '../src/lib/newTaskForm'
import { deferred, flush } from './support/fakeBackend'

// A store that records what the submit asked of it; probes answer by URL.
class Recorder implements SubmitStore {
  tasks: DownloadTask[] = []
  log: string[] = []
  selected: unknown = null
  probes: Record<string, FileMetadata | Error> = {}
  probeGate: Promise<void> | null = null
  createGate: ((n: number) => Promise<void>) | null = null
  private next = 1
  private made = 0

  private async make(url: string): Promise<DownloadTask> {
    await this.createGate?.(++this.made)
    const t: DownloadTask = { id: `t${this.next++}`, url, path: '/d', file_name: '', total_size: 0, downloaded: 0, status: 'paused', speed: 0, eta: 0 }
    this.tasks.push(t)
    return t
  }
  async createTask(url: string, path: string, c: DownloadConfig | null) {
    this.log.push(`create ${url} ${path} ${c?.url}`)
    return this.make(url)
  }
  async createTaskWithMeta(url: string, path: string, c: DownloadConfig | null, meta: FileMetadata | null) {
    this.log.push(`createWithMeta ${url} name=${JSON.stringify(c?.file_name)} len=${meta?.content_length}`)
    return this.make(url)
  }
  async probeURL(url: string) {
    this.log.push(`probe ${url}`)
    if (this.probeGate) await this.probeGate
    const p = this.probes[url] ?? { content_length: 100 }
    if (p instanceof Error) throw p
    return p
  }
  async startTask(id: string) { this.log.push(`start ${id}`) }
  async deleteTask(id: string, files?: boolean) {
    this.log.push(`delete ${id} ${files}`)
    this.tasks = this.tasks.filter((t) => t.id !== id)
  }
  selectTask(ids: string | string[] | null) { this.selected = ids }
}

let store: Recorder
let toasts: ToastMessage[]
const toast = (m: ToastMessage) => { toasts.push(m) }
beforeEach(() => {
  store = new Recorder()
  toasts = []
})

const form = { ...emptyForm(), fileName: 'given.bin' }
const run = (urls: string[], start: boolean, cancelled = () => false) => submitTasks(store, toast, { urls, savePath: '/dl', form, start, cancelled })

describe('submit', () => {
  it('one URL is created with its own config and started', async () => {
    expect(await run(['http://a/1'], true)).toBe('done')
    expect(store.log).toEqual(['create http://a/1 /dl http://a/1', 'start t1'])
    expect(toasts.map((t) => [t.summary, t.detail])).toEqual([['任务已开始', '已开始 1 个任务']])
  })

  it('three URLs where the second streams: nothing is created and line 2 is named', async () => {
    store.probes['http://a/2'] = { content_length: 0 }
    expect(await run(['http://a/1', 'http://a/2', 'http://a/3'], true)).toBe('failed')
    expect(store.log.filter((l) => !l.startsWith('probe'))).toEqual([])
    const report = toasts.at(-1)!
    expect([report.severity, report.summary, report.detail, report.life]).toEqual(
      ['error', '1 个链接验证失败', '未开始任何任务\n无法获取文件大小（流式传输，仅支持单任务模式）：第 2 行', 8000])
  })

  it('several URLs are created in line order with the probe answers and an empty file name, then started together', async () => {
    store.probes['http://a/2'] = { content_length: 7 }
    expect(await run(['http://a/1', 'http://a/2'], false)).toBe('done')
    expect(store.log.filter((l) => !l.startsWith('probe'))).toEqual(['createWithMeta http://a/1 name="" len=100', 'createWithMeta http://a/2 name="" len=7'])
    expect(toasts.map((t) => t.summary)).toEqual(['正在验证', '任务已添加'])
  })

  it('lines 1 and 3 already have tasks: both are selected and nothing is created', async () => {
    store.tasks = [
      { id: 'x1', url: 'http://a/1', path: '', file_name: '', total_size: 0, downloaded: 0, status: 'paused', speed: 0, eta: 0 },
      { id: 'x3', url: 'http://a/3', path: '', file_name: '', total_size: 0, downloaded: 0, status: 'completed', speed: 0, eta: 0 },
    ]
    expect(await run(['http://a/1', 'http://a/2', 'http://a/3'], false)).toBe('duplicates')
    expect(store.selected).toEqual(['x1', 'x3'])
    expect(store.log).toEqual([])
    expect(toasts.map((t) => [t.severity, t.detail, t.life])).toEqual([['info', '第 1, 3 个链接已存在，已为您选中这些任务', 5000]])
  })

  it('closing after two of five creations deletes those two with their files, silently', async () => {
    let closed = false
    const third = deferred<void>()
    store.createGate = (n) => (n === 3 ? third.promise : Promise.resolve())
    const urls = [1, 2, 3, 4, 5].map((i) => `http://a/${i}`)
    const submitting = run(urls, true, () => closed)
    await flush(60)
    closed = true
    third.resolve()
    expect(await submitting).toBe('cancelled')
    expect(store.log.filter((l) => !l.startsWith('probe'))).toEqual([
      'createWithMeta http://a/1 name="" len=100', 'createWithMeta http://a/2 name="" len=100', 'createWithMeta http://a/3 name="" len=100',
      'delete t1 true', 'delete t2 true', 'delete t3 true',
    ])
    expect(store.tasks).toEqual([])
    expect(toasts.map((t) => t.summary)).toEqual(['正在验证'])
  })

  it('closing while probing drops the queued probes: at most 8 go out', async () => {
    let closed = false
    const gate = deferred<void>()
    store.probeGate = gate.promise
    const urls = Array.from({ length: 3000 }, (_, i) => `http://a/${i}`)
    const submitting = run(urls, false, () => closed)
    await flush()
    expect(store.log.length).toBe(8)
    closed = true
    gate.resolve()
    expect(await submitting).toBe('cancelled')
    expect(store.log.length).toBe(8)
  })
})
