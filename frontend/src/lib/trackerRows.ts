// The tracker table of the details dialog: the rows as shown (one per URL,
// with the status, counts and times the backend reported when they are
// usable) and the relative-time texts of their columns and tooltips.

export type TrackerStatus = 'pending' | 'announcing' | 'success' | 'error' | 'inactive'

export interface TrackerRow {
  url: string
  source: 'torrent' | 'global'
  status: TrackerStatus
  seeders: number | null
  leechers: number | null
  peersReturned: number | null
  /** Milliseconds since the epoch, or none. */
  lastResponseAt: number | null
  nextAnnounceAt: number | null
  /** The last failed announce's error as the backend worded it (a tracker's own words included); shown as text. */
  message: string
}

const STATUSES = new Set<string>(['pending', 'announcing', 'success', 'error', 'inactive'])

export const TRACKER_STATUS_LABELS: Record<TrackerStatus, string> = {
  pending: '待响应', announcing: '交互中', success: '正常', error: '异常', inactive: '未运行',
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.trunc(v) : null
}

function time(v: unknown): number | null {
  if (typeof v !== 'string' || v.trim() === '') return null
  const ms = Date.parse(v)
  return Number.isFinite(ms) ? ms : null
}

/**
 * The rows shown: the details' trackers once loaded (`reported` not null),
 * else the task's own URLs as pending torrent trackers. Rows without a URL
 * and repeated URLs are dropped.
 */
export function trackerRows(reported: unknown[] | null, ownURLs: readonly string[], runtimeInactive: boolean): TrackerRow[] {
  const raw: Record<string, unknown>[] = reported
    ? reported.filter((r): r is Record<string, unknown> => !!r && typeof r === 'object')
    : ownURLs.map((url) => ({ url, source: 'torrent', status: 'pending' }))
  const seen = new Set<string>()
  const rows: TrackerRow[] = []
  for (const r of raw) {
    const url = String(r.url ?? '').trim()
    if (!url || seen.has(url)) continue
    seen.add(url)
    const s = String(r.status ?? '')
    rows.push({
      url,
      source: r.source === 'global' ? 'global' : 'torrent',
      status: STATUSES.has(s) ? (s as TrackerStatus) : runtimeInactive ? 'inactive' : 'pending',
      seeders: count(r.seeders),
      leechers: count(r.leechers),
      peersReturned: count(r.peers_returned),
      lastResponseAt: time(r.last_response_at),
      nextAnnounceAt: time(r.next_announce_at),
      message: typeof r.message === 'string' ? r.message.trim() : '',
    })
  }
  return rows
}

const zhNumber = new Intl.NumberFormat('zh-CN')

export function trackerCount(n: number | null): string {
  return n === null ? '—' : zhNumber.format(n)
}

/** "刚刚", "12 秒前", "3 分钟前", "5 小时前", "2 天前"; "—" without a time. */
export function timeAgo(at: number | null, now: number): string {
  if (at === null) return '—'
  const s = Math.max(0, Math.floor((now - at) / 1000))
  if (s < 5) return '刚刚'
  if (s < 60) return `${s} 秒前`
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`
  return `${Math.floor(s / 86400)} 天前`
}

/** When the next announce goes out: "进行中", "即将请求", "40 秒后", "2 分钟后", "3 小时后". */
export function nextAnnounceText(row: Pick<TrackerRow, 'status' | 'nextAnnounceAt'>, now: number): string {
  if (row.status === 'announcing') return '进行中'
  if (row.nextAnnounceAt === null) return '—'
  const s = Math.ceil((row.nextAnnounceAt - now) / 1000)
  if (s <= 0) return '即将请求'
  if (s < 60) return `${s} 秒后`
  if (s < 3600) return `${Math.ceil(s / 60)} 分钟后`
  return `${Math.ceil(s / 3600)} 小时后`
}

function dateTime(ms: number | null): string {
  if (ms === null) return '—'
  const d = new Date(ms)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function trackerTooltip(row: TrackerRow, now: number): string {
  return [
    `来源：${row.source === 'global' ? '全局' : '种子自身'}`,
    `状态：${TRACKER_STATUS_LABELS[row.status]}`,
    `种子：${trackerCount(row.seeders)}`,
    `下载中：${trackerCount(row.leechers)}`,
    `返回节点：${trackerCount(row.peersReturned)}`,
    `最近响应：${dateTime(row.lastResponseAt)}`,
    `下次请求：${nextAnnounceText(row, now)}`,
    `地址：${row.url}`,
    ...(row.message ? [`消息：${row.message}`] : []),
  ].join('\n')
}
