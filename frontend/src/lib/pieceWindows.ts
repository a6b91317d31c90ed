// The pieces grid of the details dialog: its geometry and the cache of
// piece windows. A torrent may have hundreds of thousands of pieces, so the
// grid draws only its visible rows and asks the backend for the pieces in
// windows of 500; at most 12 windows stay cached, and a window that is
// already being fetched is shared instead of asked for twice.

export const PIECE_WINDOW_SIZE = 500
export const MAX_CACHED_WINDOWS = 12
export const PIECE_CELL = 14
export const PIECE_GAP = 3
export const PIECE_MARGIN = 10
export const PIECE_ROW_HEIGHT = PIECE_CELL + PIECE_GAP
export const PIECE_OVERSCAN_ROWS = 3

export interface PieceRecord {
  index: number
  status: string
  priority: string
}

export function cellsPerRow(gridWidth: number): number {
  return Math.max(1, Math.floor((gridWidth - 2 * PIECE_MARGIN + PIECE_GAP) / (PIECE_CELL + PIECE_GAP)))
}

export function windowRequest(k: number): { offset: number; limit: number } {
  return { offset: k * PIECE_WINDOW_SIZE, limit: PIECE_WINDOW_SIZE }
}

/** The windows holding the pieces first..last (clamped to the piece count). */
export function windowsTouching(first: number, last: number, pieceCount: number): number[] {
  const hi = Math.min(last, pieceCount - 1)
  const lo = Math.max(0, first)
  if (pieceCount <= 0 || hi < lo) return []
  const out: number[] = []
  for (let k = Math.floor(lo / PIECE_WINDOW_SIZE); k <= Math.floor(hi / PIECE_WINDOW_SIZE); k++) out.push(k)
  return out
}

/** The pieces drawn for a scroll position: the visible rows and 3 rows of overscan either side. */
export function renderedPieceRange(
  scrollTop: number, viewportHeight: number, perRow: number, pieceCount: number,
): { first: number; last: number } | null {
  if (pieceCount <= 0 || perRow <= 0) return null
  const rows = Math.ceil(pieceCount / perRow)
  const top = Math.max(0, Math.floor(scrollTop / PIECE_ROW_HEIGHT) - PIECE_OVERSCAN_ROWS)
  const bottom = Math.min(rows - 1, Math.ceil((scrollTop + viewportHeight) / PIECE_ROW_HEIGHT) + PIECE_OVERSCAN_ROWS)
  if (bottom < top) return null
  return { first: top * perRow, last: Math.min(pieceCount - 1, (bottom + 1) * perRow - 1) }
}

/**
 * Fetches one window; resolves with its pieces, or null when the answer
 * came too late to be kept (another subject, view or opening).
 */
export type WindowFetcher = (k: number) => Promise<PieceRecord[] | null>

export class PieceWindowCache {
  readonly pieces = new Map<number, PieceRecord>()
  /** Loaded windows, in the order they were (re)loaded. */
  readonly loaded = new Set<number>()
  private readonly inflight = new Map<number, Promise<void>>()

  constructor(private readonly fetchWindow: WindowFetcher) {}

  /** Fetches the windows not loaded yet (all of them when forced); shares one in flight. */
  load(windows: readonly number[], force = false): Promise<void> {
    const runs: Promise<void>[] = []
    for (const k of windows) {
      const running = this.inflight.get(k)
      if (running) {
        runs.push(running)
        continue
      }
      if (!force && this.loaded.has(k)) continue
      const run = this.fetchWindow(k).then((list) => {
        if (list) this.store(k, list)
      }).finally(() => {
        if (this.inflight.get(k) === run) this.inflight.delete(k)
      })
      this.inflight.set(k, run)
      runs.push(run)
    }
    return Promise.all(runs).then(() => undefined)
  }

  isInflight(k: number): boolean {
    return this.inflight.has(k)
  }

  private store(k: number, list: PieceRecord[]): void {
    for (const p of list) {
      if (p && Number.isInteger(p.index)) this.pieces.set(p.index, p)
    }
    this.loaded.delete(k)
    this.loaded.add(k)
  }

  /** Drops windows outside `visible`, farthest first, until at most 12 remain. */
  evict(visible: readonly number[]): void {
    if (this.loaded.size <= MAX_CACHED_WINDOWS) return
    const keep = new Set(visible)
    const lo = visible.length ? Math.min(...visible) : 0
    const hi = visible.length ? Math.max(...visible) : 0
    const distance = (k: number) => (k < lo ? lo - k : k > hi ? k - hi : 0)
    const candidates = [...this.loaded].filter((k) => !keep.has(k)).sort((a, b) => distance(b) - distance(a))
    for (const k of candidates) {
      if (this.loaded.size <= MAX_CACHED_WINDOWS) break
      this.loaded.delete(k)
      const start = k * PIECE_WINDOW_SIZE
      for (let i = start; i < start + PIECE_WINDOW_SIZE; i++) this.pieces.delete(i)
    }
  }

  reset(): void {
    this.pieces.clear()
    this.loaded.clear()
    this.inflight.clear()
  }
}

export const PIECE_STATUS_LABELS: Record<string, string> = {
  complete: '已完成', partial: '部分', checking: '校验中', pending: '等待', missing_hash: '缺少哈希',
}

export const PIECE_PRIORITY_LABELS: Record<string, string> = {
  none: '未请求', normal: '普通', high: '优先', readahead: '预读', next: '下一块', now: '立即',
}

export function pieceStatusLabel(status: string): string {
  return PIECE_STATUS_LABELS[status] ?? '未知'
}

export function pieceTooltip(p: PieceRecord): string {
  return `分片 #${p.index} · ${pieceStatusLabel(p.status)} · ${PIECE_PRIORITY_LABELS[p.priority] ?? p.priority}`
}
