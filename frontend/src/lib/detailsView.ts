// Texts of the details dialog's overview and chunk views that depend on
// more than one field.

export interface WebSeedInput {
  loaded: boolean
  loading: boolean
  active: boolean
  urls: string[]
  speed: number
  downloaded: number
  subjectStatus: string
}

/** The state badge of the web seeds: the first rule that matches. */
export function webSeedState(w: WebSeedInput): string {
  if (!w.loaded) return w.loading ? '读取中' : '未知'
  if (!w.active) return '运行时未活动'
  if (w.urls.length === 0) return '未配置'
  if (w.speed > 0) return '传输中'
  if (w.downloaded > 0) return '已参与'
  if (w.subjectStatus === 'downloading') return '等待请求'
  return '已配置'
}

export function uploadRatio(uploaded: number, selectedSize: number): string {
  return selectedSize > 0 ? ((Number(uploaded) || 0) / selectedSize).toFixed(2) : '0.00'
}

/** "-" for an empty time or one in the year 0001 (an unset time). */
export function startedAtText(v: unknown): string {
  if (typeof v !== 'string' || v.trim() === '' || v.startsWith('0001-')) return '-'
  const ms = Date.parse(v)
  if (!Number.isFinite(ms)) return '-'
  const d = new Date(ms)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function fileTag(f: { padding?: boolean; priority?: string }): string {
  if (f.padding) return '填充'
  if (f.priority === 'skip') return '跳过'
  if (f.priority === 'high') return '优先'
  return '普通'
}

export interface ChunkLike {
  id?: number
  start?: number
  end?: number
  status?: string
  downloaded_bytes?: number
  total_bytes?: number
  worker_id?: number
  resolved_ip?: string
}

export const HIDDEN_WHEN_ACTIVE_ONLY = new Set(['completed', 'pending', 'wait'])

export interface ChunkSegment {
  key: number
  widthPercent: number
  fillPercent: number
  tone: 'done' | 'active' | 'failed' | 'muted'
  tooltip: string
}

export function chunkPercent(c: ChunkLike): number {
  const total = Number(c.total_bytes) || 0
  if (total <= 0) return c.status === 'completed' ? 100 : 0
  return Math.min(100, Math.max(0, ((Number(c.downloaded_bytes) || 0) / total) * 100))
}

/** One segment per chunk, as wide as its share of the size (at least 0.5 %). */
export function chunkSegments(chunks: readonly ChunkLike[], totalSize: number): ChunkSegment[] {
  const total = totalSize > 0 ? totalSize : chunks.reduce((s, c) => s + Math.max(0, (Number(c.end) || 0) - (Number(c.start) || 0) + 1), 0)
  return chunks.map((c, i) => {
    const span = (Number(c.end) || 0) - (Number(c.start) || 0) + 1
    const pct = chunkPercent(c)
    const tone = c.status === 'completed' ? 'done' : c.status === 'downloading' ? 'active' : c.status === 'failed' ? 'failed' : 'muted'
    return {
      key: c.id ?? i,
      widthPercent: Math.max(0.5, total > 0 ? (span / total) * 100 : 0),
      fillPercent: pct,
      tone,
      tooltip: `分块 #${c.id ?? i} [W${c.worker_id ?? 0}] — ${c.status ?? ''} — ${pct.toFixed(1)}%`,
    }
  })
}
