import { describe, expect, it } from 'vitest'
import {
  cellsPerRow, MAX_CACHED_WINDOWS, PieceWindowCache, renderedPieceRange, windowRequest, windowsTouching, type PieceRecord,
} from '../src/lib/pieceWindows'
import { formatDuration, peerIP, peerProgress, peerSourceLabel } from '../src/lib/peerInfo'
import { nextAnnounceText, timeAgo, trackerRows } from '../src/lib/trackerRows'
import { chunkSegments, startedAtText, uploadRatio, webSeedState } from '../src/lib/detailsView'
import { deferred, flush } from './support/fakeBackend'

function windowPieces(k: number): PieceRecord[] {
  return Array.from({ length: 500 }, (_, i) => ({ index: k * 500 + i, status: 'complete', priority: 'normal' }))
}

describe('piece windows', () => {
  it('1200 pieces need windows 0, 1 and 2 (offsets 0, 500, 1000, limit 500)', () => {
    const ws = windowsTouching(0, 1199, 1200)
    expect(ws).toEqual([0, 1, 2])
    expect(ws.map(windowRequest)).toEqual([{ offset: 0, limit: 500 }, { offset: 500, limit: 500 }, { offset: 1000, limit: 500 }])
  })

  it.each([
    // first, last, count, windows
    [0, 499, 1200, [0]],
    [499, 500, 1200, [0, 1]],
    [900, 5000, 1200, [1, 2]],
    [0, 10, 0, []],
  ])('pieces %i..%i of %i touch windows %j', (first, last, count, expected) => {
    expect(windowsTouching(first, last, count)).toEqual(expected)
  })

  it.each([[0, 1], [20, 1], [37, 1], [54, 2], [900, 51]])('a grid %i px wide has %i cells per row', (w, n) => {
    expect(cellsPerRow(w)).toBe(n)
  })

  it('the rendered range adds three rows of overscan and stays inside the pieces', () => {
    // 10 per row, rows 17 px: scrolled to row 10, 5 rows visible.
    expect(renderedPieceRange(170, 85, 10, 1000)).toEqual({ first: 70, last: 189 })
    expect(renderedPieceRange(0, 85, 10, 25)).toEqual({ first: 0, last: 24 })
    expect(renderedPieceRange(0, 85, 10, 0)).toBeNull()
  })

  it('scrolling through 20 windows keeps at most 12 and never drops a visible one', async () => {
    const fetched: number[] = []
    const cache = new PieceWindowCache(async (k) => {
      fetched.push(k)
      return windowPieces(k)
    })
    for (let k = 0; k < 20; k++) {
      const visible = k === 19 ? [19] : [k, k + 1]
      await cache.load(visible)
      cache.evict(visible)
      expect(cache.loaded.size).toBeLessThanOrEqual(MAX_CACHED_WINDOWS)
      for (const v of visible) {
        expect(cache.loaded.has(v)).toBe(true)
        expect(cache.pieces.get(v * 500 + 499)?.index).toBe(v * 500 + 499)
      }
    }
    expect(cache.pieces.size).toBe(MAX_CACHED_WINDOWS * 500)
    // Each window was asked for once: a loaded window is not fetched again.
    expect(fetched).toEqual(Array.from({ length: 20 }, (_, i) => i))
    // The dropped ones are the farthest from the view, with their pieces.
    expect([...cache.loaded].sort((a, b) => a - b)).toEqual([8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19])
    expect(cache.pieces.has(0)).toBe(false)
  })

  it('a window in flight is shared, a forced load fetches loaded ones again, a late answer is not kept', async () => {
    const answers: ReturnType<typeof deferred<PieceRecord[] | null>>[] = []
    const cache = new PieceWindowCache((k) => {
      const d = deferred<PieceRecord[] | null>()
      answers.push(d)
      void k
      return d.promise
    })
    const a = cache.load([0, 1])
    const b = cache.load([1])
    expect(answers).toHaveLength(2)
    answers[0]!.resolve(windowPieces(0))
    answers[1]!.resolve(null)
    await Promise.all([a, b])
    expect([...cache.loaded]).toEqual([0])
    void cache.load([0])
    expect(answers).toHaveLength(2)
    void cache.load([0], true)
    expect(answers).toHaveLength(3)
    await flush()
  })
})

describe('peers', () => {
  it.each([
    ['[fe80::1%eth0]:6881', 'fe80::1'],
    ['[2001:DB8::1]', '2001:db8::1'],
    ['192.168.1.10:51413', '192.168.1.10'],
    ['fe80::abcd', 'fe80::abcd'],
    ['fe80::1%en0', 'fe80::1'],
    ['Peer.Example:80', 'peer.example'],
    ['localhost:6881', 'localhost:6881'],
    ['', ''],
  ])('%s bans %s', (address, ip) => {
    expect(peerIP(address)).toBe(ip)
  })

  it.each([['C', '打洞'], ['Tr', 'Tracker'], ['I', '入站'], ['Hg', 'DHT'], ['Ha', 'DHT'], ['X', 'PEX'], ['M', '直连'], ['Q', 'Q'], ['', '未知']])(
    'source %s reads %s', (code, label) => expect(peerSourceLabel(code)).toBe(label))

  it.each([
    [{ remote_piece_count: 0, remote_progress_known: false }, 100, { known: false, text: '未知' }],
    [{ remote_piece_count: 0, remote_progress_known: true }, 100, { known: true, text: '0.0%', pieces: 0 }],
    [{ remote_piece_count: 333, remote_progress_known: true }, 1000, { known: true, text: '33.3%', pieces: 333 }],
    [{ remote_piece_count: 0, seeder: true }, 50, { known: true, text: '0.0%' }],
    [{ remote_piece_count: 80 }, 50, { known: true, text: '100%', pieces: 50 }],
    [{ remote_piece_count: 80, seeder: true }, 0, { known: false, text: '未知' }],
  ])('progress of %j over %i pieces', (peer, count, expected) => {
    expect(peerProgress(peer, count)).toMatchObject(expected)
  })

  it.each([
    [0, '0 秒'], [59, '59 秒'], [60, '1 分钟'], [3599, '59 分钟'], [3600, '1 小时 0 分钟'],
    [7380, '2 小时 3 分钟'], [86400, '1 天 0 小时'], [90061, '1 天 1 小时'], [-5, '0 秒'],
  ])('%i s reads %s', (s, text) => expect(formatDuration(s)).toBe(text))
})

describe('trackers', () => {
  const now = Date.parse('2026-01-01T12:00:00Z')

  it('a tracker reported by the torrent and globally is shown once; blank and repeated URLs are dropped', () => {
    const rows = trackerRows([
      { url: ' udp://t.example:6969 ', source: 'torrent', status: 'success', seeders: 12.7, leechers: -1, peers_returned: 'x', message: 7 },
      { url: 'udp://t.example:6969', source: 'global', status: 'error' },
      { url: '', status: 'success' },
      { url: 'http://g.example/announce', source: 'global', status: 'weird', last_response_at: '2026-01-01T11:59:00Z', next_announce_at: 'soon', message: ' Tracker 拒绝 announce: <b>x</b> ' },
      null,
    ], [], false)
    expect(rows).toEqual([
      { url: 'udp://t.example:6969', source: 'torrent', status: 'success', seeders: 12, leechers: null, peersReturned: null, lastResponseAt: null, nextAnnounceAt: null, message: '' },
      { url: 'http://g.example/announce', source: 'global', status: 'pending', seeders: null, leechers: null, peersReturned: null, lastResponseAt: now - 60_000, nextAnnounceAt: null, message: 'Tracker 拒绝 announce: <b>x</b>' },
    ])
  })

  it('an unknown status reads inactive while the runtime is inactive; before details the own URLs are pending', () => {
    expect(trackerRows([{ url: 'a', status: '' }], [], true)[0]!.status).toBe('inactive')
    expect(trackerRows(null, ['u1', 'u1', ' ', 'u2'], true).map((r) => [r.url, r.source, r.status])).toEqual([
      ['u1', 'torrent', 'pending'], ['u2', 'torrent', 'pending'],
    ])
  })

  it.each([
    [null, '—'], [0, '刚刚'], [4_999, '刚刚'], [5_000, '5 秒前'], [59_000, '59 秒前'], [60_000, '1 分钟前'],
    [3_599_000, '59 分钟前'], [3_600_000, '1 小时前'], [86_399_000, '23 小时前'], [86_400_000, '1 天前'], [-3_000, '刚刚'],
  ])('a response %s ms ago reads %s', (ago, text) => {
    expect(timeAgo(ago === null ? null : now - ago, now)).toBe(text)
  })

  it.each([
    ['announcing', 30_000, '进行中'], ['success', null, '—'], ['success', 0, '即将请求'], ['success', -10_000, '即将请求'],
    ['success', 1_000, '1 秒后'], ['success', 59_000, '59 秒后'], ['success', 61_000, '2 分钟后'],
    ['success', 3_599_000, '60 分钟后'], ['success', 3_600_000, '1 小时后'], ['success', 3_601_000, '2 小时后'],
  ] as const)('status %s, next in %s ms: %s', (status, inMs, text) => {
    expect(nextAnnounceText({ status, nextAnnounceAt: inMs === null ? null : now + inMs }, now)).toBe(text)
  })
})

describe('overview and chunks', () => {
  const base = { loaded: true, loading: false, active: true, urls: ['http://ws/'], speed: 0, downloaded: 0, subjectStatus: 'paused' }
  it.each([
    [{ loaded: false, loading: true }, '读取中'], [{ loaded: false }, '未知'], [{ active: false, speed: 10 }, '运行时未活动'],
    [{ urls: [] }, '未配置'], [{ speed: 5, downloaded: 9 }, '传输中'], [{ downloaded: 9 }, '已参与'],
    [{ subjectStatus: 'downloading' }, '等待请求'], [{}, '已配置'],
  ])('web seed state with %j reads %s', (over, text) => expect(webSeedState({ ...base, ...over })).toBe(text))

  it.each([
    ['', '-'], ['0001-01-01T00:00:00Z', '-'], ['garbage', '-'],
  ])('started at %j reads %s', (v, text) => expect(startedAtText(v)).toBe(text))

  it('segments take their share of the size, at least 0.5 %, and fill by downloaded bytes', () => {
    const segs = chunkSegments([
      { id: 0, start: 0, end: 999, status: 'completed', downloaded_bytes: 1000, total_bytes: 1000, worker_id: 1 },
      { id: 1, start: 1000, end: 1000, status: 'downloading', downloaded_bytes: 0, total_bytes: 1 },
      { id: 2, start: 1001, end: 1999, status: 'failed', downloaded_bytes: 333, total_bytes: 999, worker_id: 3 },
    ], 2000)
    expect(segs.map((s) => [s.widthPercent, Math.round(s.fillPercent), s.tone])).toEqual([[50, 100, 'done'], [0.5, 0, 'active'], [49.95, 33, 'failed']])
    expect(segs[2]!.tooltip).toBe('分块 #2 [W3] — failed — 33.3%')
    expect(uploadRatio(150, 100)).toBe('1.50')
    expect(uploadRatio(150, 0)).toBe('0.00')
  })
})
