import { describe, expect, it, vi } from 'vitest'
import { InspectionFlow, type InspectionBackend } from '../src/lib/btInspection'
import {
  applyVideoOnly, buildTree, checkState, excludeSmallFiles, groupPriority, selectAllOrInvert, selectionSummary, sortedFiles,
  treeRows, typeGroup, videoOnlyState, workingFiles, EMPTY_FILTER, type BTFile,
} from '../src/lib/btFiles'
import { discoveryNote, hoursToSeconds, magnetInfoHash, ratioForRequest, secondsToHours, seedingSummary } from '../src/lib/btSource'
import { backendError, deferred, flush } from './support/fakeBackend'
import type { MetadataPreview } from '../src/types/records'

const HASH_A = 'a'.repeat(40)
const HASH_B = 'b'.repeat(40)
const magnet = (h: string) => `magnet:?xt=urn:btih:${h}&dn=x`

// A fake store that keeps what the backend holds for the dialog: operations
// in flight and previews not released yet.
class FakeInspections implements InspectionBackend {
  ops = new Map<string, ReturnType<typeof deferred<MetadataPreview>>>()
  started: { magnet: string; allow: boolean; op: string }[] = []
  startAnswers: ReturnType<typeof deferred<string>>[] = []
  holdStart = false
  /** A cancelled inspection still answers (its metadata arrived as the cancel did). */
  answerAfterCancel = false
  cancelled: string[] = []
  previews = new Set<string>()
  torrent = new Map<string, MetadataPreview>()
  private n = 0

  preview(meta: Record<string, unknown> = {}): MetadataPreview {
    const token = `tok${++this.n}`
    this.previews.add(token)
    return { token, metadata: { name: 'x', files: [], ...meta } }
  }
  startBTMagnetInspection(m: string, allow: boolean): Promise<string> {
    const op = `op${++this.n}`
    this.started.push({ magnet: m, allow, op })
    const answer = deferred<MetadataPreview>()
    answer.promise.catch(() => {})
    this.ops.set(op, answer)
    if (!this.holdStart) return Promise.resolve(op)
    const d = deferred<string>()
    this.startAnswers.push(d)
    return d.promise.then(() => op)
  }
  waitBTMagnetInspection(op: string): Promise<MetadataPreview> {
    return this.ops.get(op)!.promise
  }
  async cancelBTMagnetInspection(op: string): Promise<void> {
    const d = this.ops.get(op)
    this.ops.delete(op)
    this.cancelled.push(op)
    if (!this.answerAfterCancel) d?.reject(backendError('context canceled'))
  }
  async removeBTMetadataPreview(token: string): Promise<void> {
    this.previews.delete(token)
  }
  async inspectBTTorrentFile(path: string): Promise<MetadataPreview> {
    const p = this.torrent.get(path)
    if (!p) throw backendError('读取失败', { code: 'BT_TORRENT_INVALID', message: '读取失败' })
    return p
  }
  /** The inspection `op` finds its metadata (the backend now holds a preview). */
  finish(op: string, meta: Record<string, unknown> = {}): string {
    const p = this.preview(meta)
    this.ops.get(op)?.resolve(p)
    this.ops.delete(op)
    return p.token as string
  }
}

function flow() {
  const backend = new FakeInspections()
  const f = new InspectionFlow(backend)
  f.begin(false)
  return { backend, f }
}

describe('inspection generations', () => {
  it('a second magnet pasted during an inspection cancels the first and releases its late preview', async () => {
    const { backend, f } = flow()
    backend.answerAfterCancel = true
    const first = f.inspect({ kind: 'magnet', text: magnet(HASH_A), allowPublicDiscovery: true })
    await flush()
    const op1 = backend.started[0]!.op
    expect(f.state.operationId).toBe(op1)
    const held = backend.ops.get(op1)!

    const second = f.inspect({ kind: 'magnet', text: magnet(HASH_B) })
    await flush()
    expect(backend.cancelled).toEqual([op1])
    // The first inspection's answer still arrives after its cancel, holding a preview.
    const late = backend.preview().token as string
    held.resolve({ token: late, metadata: { name: 'late' } })
    await first
    await flush()
    expect(backend.previews.has(late)).toBe(false)
    expect(f.state.preview).toBeNull()
    expect(f.state.inspecting).toBe(true)

    const token2 = backend.finish(backend.started[1]!.op, { name: 'second' })
    await second
    expect(f.state.preview?.token).toBe(token2)
    expect([...backend.previews]).toEqual([token2])
    expect(f.state.inspecting).toBe(false)
    expect(f.state.operationId).toBe('')
  })

  it('an operation id that arrives after a newer inspection began is cancelled at once', async () => {
    const { backend, f } = flow()
    backend.holdStart = true
    const first = f.inspect({ kind: 'magnet', text: magnet(HASH_A) })
    await flush()
    backend.holdStart = false
    void f.inspect({ kind: 'magnet', text: magnet(HASH_B) })
    await flush()
    backend.startAnswers[0]!.resolve('')
    await first
    await flush()
    expect(backend.ops.has(backend.started[0]!.op)).toBe(false)
    expect(f.state.operationId).toBe(backend.started[1]!.op)
  })

  it.each(['during the start', 'during the wait', 'with a preview shown'])(
    'closing %s leaves no operation and no preview on the backend', async (when) => {
      const { backend, f } = flow()
      if (when === 'during the start') backend.holdStart = true
      const run = f.inspect({ kind: 'magnet', text: magnet(HASH_A) })
      await flush()
      if (when === 'with a preview shown') {
        backend.finish(backend.started[0]!.op)
        await run
        expect(f.state.preview).not.toBeNull()
      }
      f.close()
      if (when === 'during the start') backend.startAnswers[0]!.resolve('')
      await run
      await flush()
      expect(backend.ops.size).toBe(0)
      expect(backend.previews.size).toBe(0)
      expect(f.state.preview).toBeNull()
    })

  it('a private torrent forces PT; a public one leaves the mode', async () => {
    const { backend, f } = flow()
    backend.torrent.set('/t/private.torrent', backend.preview({ private: true }))
    backend.torrent.set('/t/public.torrent', backend.preview({ private: false }))
    await f.inspect({ kind: 'torrent', path: ' /t/public.torrent ' })
    expect(f.state.discoveryMode).toBe('bt')
    await f.inspect({ kind: 'torrent', path: '/t/private.torrent' })
    expect(f.state.discoveryMode).toBe('pt')
    // The superseded public preview was released; only the shown one is held.
    expect([...backend.previews]).toEqual([f.state.preview!.token])
  })

  it('public discovery is remembered for the same magnet, and its refusal offers the retry', async () => {
    const { backend, f } = flow()
    void f.inspect({ kind: 'magnet', text: ` ${magnet(HASH_A)} `, allowPublicDiscovery: true })
    await flush()
    void f.inspect({ kind: 'magnet', text: magnet(HASH_A) })
    await flush()
    const run = f.inspect({ kind: 'magnet', text: magnet(HASH_B) })
    await flush()
    expect(backend.started.map((s) => s.allow)).toEqual([true, true, false])
    backend.ops.get(backend.started[2]!.op)!.reject(backendError('需要公共发现', { code: 'BT_PUBLIC_DISCOVERY_REQUIRED', message: '需要公共发现' }))
    await run
    expect(f.state.error?.code).toBe('BT_PUBLIC_DISCOVERY_REQUIRED')
    expect(f.state.retryOffered).toBe(true)
    expect(f.state.inspecting).toBe(false)
  })

  it('a failed cancel or release is only logged', async () => {
    const { backend, f } = flow()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    backend.removeBTMetadataPreview = () => Promise.reject(backendError('gone'))
    backend.torrent.set('/a.torrent', backend.preview())
    await f.inspect({ kind: 'torrent', path: '/a.torrent' })
    f.close()
    await flush()
    expect(warn).toHaveBeenCalledWith('[BTTaskDialog] 释放 metadata preview 失败:', expect.objectContaining({ message: 'gone' }))
    warn.mockRestore()
  })
})

function files(specs: [string, number, string?, boolean?][]): BTFile[] {
  return workingFiles(specs.map(([p, size, priority, padding], index) => ({ index, relative_path: p, size, priority, padding })))
}

describe('file selection', () => {
  it.each([
    ['a/Movie.MKV', 'video'], ['x.srt', 'subtitle'], ['disc.iso', 'archive'], ['readme', 'other'], ['.hidden', 'other'],
    ['song.flac', 'audio'], ['cover.JPG', 'image'], ['notes.nfo', 'document'], ['weird.xyz', 'other'],
  ])('%s is %s', (p, g) => expect(typeGroup(files([[p, 1]])[0]!)).toBe(g))

  it('padding files are always skipped and never counted', () => {
    const list = files([['a.mkv', 10, 'high'], ['.pad/1', 5, 'normal', true], ['b.txt', 3, 'bogus']])
    expect(list.map((f) => f.priority)).toEqual(['high', 'skip', 'normal'])
    expect(typeGroup(list[1]!)).toBe('padding')
    selectAllOrInvert(list)
    expect(list[1]!.priority).toBe('skip')
    expect(selectionSummary(list)).toEqual({ all: 2, selected: 0, selectedSize: 0 })
  })

  it('select all keeps high; invert swaps skip and normal', () => {
    const list = files([['a', 1, 'high'], ['b', 1, 'skip'], ['c', 1]])
    selectAllOrInvert(list)
    expect(list.map((f) => f.priority)).toEqual(['high', 'normal', 'normal'])
    selectAllOrInvert(list)
    expect(list.map((f) => f.priority)).toEqual(['skip', 'skip', 'skip'])
  })

  it('"排除 < 1 KiB" never selects a file it did not deselect', () => {
    const list = files([['tiny', 10], ['skipped-tiny', 5, 'skip'], ['edge', 1024], ['big', 5000, 'skip'], ['small-high', 1023, 'high']])
    expect(excludeSmallFiles(list)).toBe(2)
    expect(list.map((f) => f.priority)).toEqual(['skip', 'skip', 'normal', 'skip', 'skip'])
    expect(excludeSmallFiles(list)).toBe(0)
  })

  it.each([
    ['no video', [['a.txt', 1]], { usable: false, hint: '没有识别到视频文件' }],
    ['all video', [['a.mp4', 1], ['b.mkv', 1]], { usable: false, hint: '当前全部文件均为视频' }],
    ['mixed', [['a.mp4', 1], ['b.txt', 1]], { usable: true, on: false, hint: '开启后仅下载视频文件' }],
  ] as const)('video-only switch with %s', (_, specs, expected) => {
    expect(videoOnlyState(files(specs.map((s) => [...s] as [string, number])))).toMatchObject(expected)
  })

  it('video only selects exactly the videos, and off selects all again', () => {
    const list = files([['a.mp4', 1, 'skip'], ['b.txt', 1], ['c.mkv', 1, 'high'], ['pad', 1, 'normal', true]])
    expect(applyVideoOnly(list, true)).toBe(true)
    expect(list.map((f) => f.priority)).toEqual(['normal', 'skip', 'high', 'skip'])
    expect(videoOnlyState(list)).toMatchObject({ on: true, hint: '关闭后恢复选择全部文件' })
    applyVideoOnly(list, false)
    expect(list.map((f) => f.priority)).toEqual(['normal', 'normal', 'high', 'skip'])
    expect(applyVideoOnly(files([['a.txt', 1]]), true)).toBe(false)
  })

  it('sorts by size (ties by index), original order, natural name and type group', () => {
    const list = files([['ep10.mkv', 5], ['ep2.mkv', 5], ['B.txt', 9], ['a.txt', 1]])
    const names = (sort: typeof EMPTY_FILTER.sort) => sortedFiles(list, { ...EMPTY_FILTER, sort }).map((f) => f.relative_path)
    expect(names('size')).toEqual(['B.txt', 'ep10.mkv', 'ep2.mkv', 'a.txt'])
    expect(names('original')).toEqual(['ep10.mkv', 'ep2.mkv', 'B.txt', 'a.txt'])
    expect(names('name')).toEqual(['a.txt', 'B.txt', 'ep2.mkv', 'ep10.mkv'])
    expect(names('type')).toEqual(['ep10.mkv', 'ep2.mkv', 'B.txt', 'a.txt'])
    expect(sortedFiles(list, { ...EMPTY_FILTER, search: 'EP', minSize: 2 }).length).toBe(2)
  })

  it('the tree puts the torrent name at the root, folders before files, and shows mixed folders', () => {
    const list = files([['s1/e1.mkv', 100], ['s1/e2.mkv', 300, 'skip'], ['readme.txt', 1000], ['s2/e1.mkv', 50, 'high']])
    const root = buildTree(list, 'Show', true)
    const rows = treeRows(root, 'size', new Set())
    expect(rows.map((r) => (r.kind === 'folder' ? `${'  '.repeat(r.depth)}[${r.folder.name}]` : `${'  '.repeat(r.depth)}${r.file.relative_path}`))).toEqual([
      '[Show]', '  [s1]', '    s1/e2.mkv', '    s1/e1.mkv', '  [s2]', '    s2/e1.mkv', '  readme.txt',
    ])
    const s1 = root.folders[0]!.folders[0]!
    expect(s1.size).toBe(400)
    expect(checkState(s1.files)).toBe('mixed')
    expect(groupPriority(s1.files)).toBe('mixed')
    expect(treeRows(root, 'size', new Set(['Show/s1'])).length).toBe(5)
  })

  it('a torrent of 100,000 files in one folder builds its tree', () => {
    const many = workingFiles(Array.from({ length: 100_000 }, (_, i) => ({ index: i, relative_path: `d/f${i}.bin`, size: i })))
    const root = buildTree(many, 'big', true)
    expect(treeRows(root, 'original', new Set()).length).toBe(100_002)
    expect(root.folders[0]!.order).toBe(0)
  })
})

describe('magnets, seeding and discovery', () => {
  it.each([
    [`magnet:?xt=urn:btih:${'A'.repeat(40)}`, 'a'.repeat(40)],
    ['magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567', 'abcdefghijklmnopqrstuvwxyz234567'],
    [`magnet:?xt=urn:btih:short&xt=urn:btih:${HASH_B}`, HASH_B],
    [`magnet:?xt=urn:btmh:1220${'C'.repeat(64)}`, 'c'.repeat(64)],
    [`magnet:?xt=urn:btmh:1220${'c'.repeat(64)}&xt=urn:btih:${HASH_A}`, HASH_A],
    ['magnet:?dn=none', ''],
    [`http://x/?xt=urn:btih:${HASH_A}`, ''],
    ['not a url', ''],
  ])('%s → %s', (m, h) => expect(magnetInfoHash(m)).toBe(h))

  it.each([
    [1.5, 1.5], [-3, -1], ['x', 0], [Number.NaN, 0], [0, 0],
  ])('ratio %s is sent as %s', (v, sent) => expect(ratioForRequest(v)).toBe(sent))

  it.each([[1.5, 5400], [-2, -1], [0.0001, 0], [8760, 31_536_000]])('%s hours are sent as %s s', (h, s) => expect(hoursToSeconds(h)).toBe(s))
  it.each([[5400, 1.5], [-1, -1], [0, 0]])('%s s load as %s hours', (s, h) => expect(secondsToHours(s)).toBe(h))

  it.each([
    [false, 2, 3, '不做种'], [true, 2, 0, '做种 · 2 ×'], [true, 0, 3, '做种 · 3 小时'], [true, 1.5, 24, '做种 · 1.5 × / 24 小时'],
    [true, -1, -1, '持续做种'],
  ])('seeding %s ratio %s hours %s: %s', (on, r, h, text) => expect(seedingSummary(on, r, h)).toBe(text))

  it.each([
    ['pt', {}, 'PT：不使用 DHT 和全局 Tracker，仅使用资源自带发现源'],
    ['bt', {}, 'BT：DHT 已开启 · 全局 Tracker 无已配置列表'],
    ['bt', { enable_dht: false, global_trackers: ['udp://x'] }, 'BT：DHT 已在设置中关闭 · 使用全局 Tracker（手动 + 自动订阅）'],
    ['bt', { prevent_direct_connections: true, enable_dht: true }, 'BT：DHT 已关闭（防直连） · 使用全局 Tracker（仅代理安全协议）'],
    ['bt', { tracker_subscriptions_enabled: true, tracker_subscription_urls: ['https://l'] }, 'BT：DHT 已开启 · 使用全局 Tracker（手动 + 自动订阅）'],
    ['bt', { tracker_subscriptions_enabled: true, tracker_subscription_urls: [] }, 'BT：DHT 已开启 · 全局 Tracker 无已配置列表'],
  ])('discovery note for %s with %j', (mode, bt, text) => {
    expect(discoveryNote(mode, { bt_settings: bt })).toBe(text)
  })
})
