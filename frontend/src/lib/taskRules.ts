// What a listed task allows and how the list narrows, orders and labels it:
// the per-entry rules (start, pause, edit, reset, recheck), the seeding
// block, the status groups of the sidebar, the category filter, the wildcard
// search, sorting and the two batch orders. Pure functions over the store's
// records, tested without a DOM.
import type { ListedTask } from '../store/download'
import type { AppSettings } from '../types/records'
import { isBTEntry } from './taskFormat'

const BT_ACTIVE = new Set(['fetching_metadata', 'queued', 'checking', 'downloading', 'seeding', 'stopping'])

function num(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v)
  return Number.isFinite(n) ? n : 0
}

interface SeedPolicyView { enabled?: unknown; max_ratio?: unknown; max_duration_seconds?: unknown; seeded_seconds?: unknown }

function seedPolicy(t: ListedTask): SeedPolicyView {
  const p = t.seed_policy
  return p && typeof p === 'object' ? (p as SeedPolicyView) : {}
}

/** A BitTorrent entry whose selected files are all there. */
export function isComplete(t: ListedTask): boolean {
  if (!isBTEntry(t)) return false
  const size = num(t.selected_size)
  return size > 0 && num(t.selected_completed) >= size
}

export function isActive(t: ListedTask): boolean {
  return isBTEntry(t) ? BT_ACTIVE.has(t.status) : t.status === 'downloading'
}

/** Why a complete BitTorrent entry cannot start seeding again; empty when it can. */
export function seedingBlock(t: ListedTask): string {
  if (!isComplete(t)) return ''
  const p = seedPolicy(t)
  if (p.enabled === false) return '请先在任务属性中开启“完成后做种”'
  const ratio = num(p.max_ratio)
  if (ratio > 0 && num(t.uploaded) / num(t.selected_size) >= ratio) return '已达到做种停止比例，请先在任务属性中调整限制'
  const duration = num(p.max_duration_seconds)
  if (duration > 0 && num(p.seeded_seconds) >= duration) return '已达到做种停止时长，请先在任务属性中调整限制'
  return ''
}

export function isStartable(t: ListedTask): boolean {
  if (!isBTEntry(t)) return t.status !== 'completed' && t.status !== 'downloading'
  if (t.status === 'failed') return true
  return (t.status === 'paused' || t.status === 'completed') && seedingBlock(t) === ''
}

export function startHint(t: ListedTask): string {
  return seedingBlock(t) || (isComplete(t) ? '启动任务（开始做种）' : '启动任务')
}

/** The accessible label of the start button: a blocked start says why. */
export function startLabel(t: ListedTask): string {
  const block = seedingBlock(t)
  return block ? `启动任务不可用：${block}` : startHint(t)
}

export function pauseHint(t: ListedTask): string {
  return t.status === 'seeding' ? '暂停任务（停止做种）' : '暂停任务'
}

export function isEditable(t: ListedTask): boolean {
  if (isBTEntry(t)) return !['seeding', 'stopping', 'deleting', 'delete_failed'].includes(t.status)
  return t.status !== 'downloading'
}

export function isResettable(t: ListedTask): boolean {
  if (isBTEntry(t)) return false
  if (['probing', 'downloading', 'merging', 'completed'].includes(t.status)) return false
  return t.file_missing === true || t.status === 'failed' || num(t.downloaded) > 0 || (Array.isArray(t.chunks) && t.chunks.length > 0)
}

export type RecheckState = 'hidden' | 'enabled' | 'disabled'

/** The recheck item: allowed, shown disabled ("请先暂停"), or not shown. */
export function recheckState(t: ListedTask): RecheckState {
  if (!isBTEntry(t)) return 'hidden'
  const some = num(t.selected_completed) > 0
  if (isComplete(t)) {
    if (['completed', 'paused', 'failed', 'seeding', 'queued'].includes(t.status)) return 'enabled'
  } else if (some && (t.status === 'paused' || t.status === 'failed')) {
    return 'enabled'
  }
  if (some && ['queued', 'checking', 'downloading'].includes(t.status)) return 'disabled'
  return 'hidden'
}

export function showsProgress(t: ListedTask): boolean {
  return isBTEntry(t)
    ? ['checking', 'downloading', 'seeding', 'stopping', 'paused'].includes(t.status)
    : t.status === 'downloading' || t.status === 'paused'
}

export function isTransferring(t: ListedTask): boolean {
  return t.status === 'downloading' || t.status === 'seeding' || (isBTEntry(t) && t.status === 'checking')
}

const NO_PROGRESS_BAR = new Set(['completed', 'queued', 'probing', 'merging', 'deleting'])

/** The row's background bar in whole percent; none in the states that show no bar. */
export function rowProgress(t: ListedTask): number | null {
  if (NO_PROGRESS_BAR.has(t.status)) return null
  const total = num(t.total_size)
  if (total <= 0) return 0
  return Math.min(100, Math.max(0, Math.round((num(t.downloaded) / total) * 100)))
}

// ---- sidebar ----

export type TypeFilter = 'all' | 'normal' | 'bt'

export const STATUS_GROUPS: readonly { key: string; label: string; statuses: readonly string[] | null }[] = [
  { key: 'all', label: '全部任务', statuses: null },
  { key: 'downloading', label: '下载中', statuses: ['fetching_metadata', 'checking', 'downloading', 'stopping'] },
  { key: 'seeding', label: '做种中', statuses: ['seeding'] },
  { key: 'queued', label: '排队中', statuses: ['queued', 'probing', 'merging'] },
  { key: 'completed', label: '已完成', statuses: ['completed'] },
  { key: 'paused', label: '已暂停', statuses: ['paused'] },
  { key: 'failed', label: '失败', statuses: ['failed', 'delete_failed'] },
]

export function statusGroupLabel(key: string): string {
  return STATUS_GROUPS.find((g) => g.key === key)?.label ?? key
}

export function matchesType(t: ListedTask, type: TypeFilter): boolean {
  return type === 'all' || (type === 'bt') === isBTEntry(t)
}

export function inStatusGroup(t: ListedTask, group: string): boolean {
  const g = STATUS_GROUPS.find((x) => x.key === group)
  return !g || g.statuses === null || g.statuses.includes(t.status)
}

/** Counts per status group over the entries of one type, in one pass. */
export function statusCounts(list: readonly ListedTask[], type: TypeFilter): Record<string, number> {
  const counts: Record<string, number> = {}
  const groupOf = new Map<string, string>()
  for (const g of STATUS_GROUPS) {
    counts[g.key] = 0
    for (const s of g.statuses ?? []) groupOf.set(s, g.key)
  }
  for (const t of list) {
    if (!matchesType(t, type)) continue
    counts.all!++
    const g = groupOf.get(t.status)
    if (g) counts[g]!++
  }
  return counts
}

export interface CategoryItem { id: string; name: string }
export const UNCATEGORIZED = 'uncategorized'

/** The categories the sidebar lists: those not switched off, in settings order. */
export function listedCategories(settings: AppSettings | null): CategoryItem[] {
  const raw = settings?.file_categories
  if (!Array.isArray(raw)) return []
  const out: CategoryItem[] = []
  for (const c of raw as { id?: unknown; name?: unknown; enabled?: unknown }[]) {
    if (!c || c.enabled === false || typeof c.id !== 'string' || c.id === '') continue
    out.push({ id: c.id, name: typeof c.name === 'string' ? c.name : c.id })
  }
  return out
}

/** The category an entry counts under: its listed id, else "uncategorized" (BitTorrent always). */
export function categoryOf(t: ListedTask, listed: ReadonlySet<string>): string {
  if (isBTEntry(t)) return UNCATEGORIZED
  const id = typeof t.category_id === 'string' ? t.category_id : ''
  return id && listed.has(id) ? id : UNCATEGORIZED
}

// ---- search ----

/**
 * A matcher for the search text (already lower-cased by the caller or
 * not; it is lower-cased here). With "*" or "?" the text is a wildcard
 * pattern matched anywhere: "*" any run, "?" any one character, every other
 * character literal. The match walks the pattern's literal pieces left to
 * right instead of building a regular expression, so no character of the
 * text can change what is matched and no pattern can backtrack without end.
 */
export function searchMatcher(text: string): (candidate: string) => boolean {
  const q = text.toLowerCase()
  if (q === '') return () => true
  if (!q.includes('*') && !q.includes('?')) return (c) => c.includes(q)
  const pieces = q.split('*').filter((p) => p !== '')
  if (pieces.length === 0) return () => true
  return (c) => {
    let from = 0
    for (const piece of pieces) {
      const at = findPiece(c, piece, from)
      if (at < 0) return false
      from = at + piece.length
    }
    return true
  }
}

// The first index at or after `from` where `piece` ("?" matches any one
// character) occurs in `s`, or -1. Characters are UTF-16 units, as the
// lengths of names are everywhere else in the page.
function findPiece(s: string, piece: string, from: number): number {
  if (!piece.includes('?')) return s.indexOf(piece, from)
  const last = s.length - piece.length
  outer: for (let i = from; i <= last; i++) {
    for (let j = 0; j < piece.length; j++) {
      const p = piece.charCodeAt(j)
      if (p !== 63 && p !== s.charCodeAt(i + j)) continue outer
    }
    return i
  }
  return -1
}

export function searchPlaceholder(byName: boolean, byURL: boolean): string {
  if (byName === byURL) return '搜索任务...'
  return byName ? '搜索文件名...' : '搜索 URL...'
}

export interface ListFilter {
  type: TypeFilter
  status: string
  /** "all", "uncategorized" or a category id. */
  category: string
  categoriesOn: boolean
  listedCategoryIds: ReadonlySet<string>
  search: string
  byName: boolean
  byURL: boolean
}

/** Type, status group, category, then search, over the combined list. */
export function filterTasks(list: readonly ListedTask[], f: ListFilter): ListedTask[] {
  const match = searchMatcher(f.search)
  const searching = f.search !== ''
  const both = f.byName === f.byURL
  const useCategory = f.categoriesOn && f.category !== 'all'
  const out: ListedTask[] = []
  for (const t of list) {
    if (!matchesType(t, f.type) || !inStatusGroup(t, f.status)) continue
    if (useCategory) {
      const keep = f.category === UNCATEGORIZED ? categoryOf(t, f.listedCategoryIds) === UNCATEGORIZED : t.category_id === f.category
      if (!keep) continue
    }
    if (searching) {
      const hit = ((both || f.byName) && match(String(t.file_name ?? '').toLowerCase()))
        || ((both || f.byURL) && match(String(t.url ?? '').toLowerCase()))
      if (!hit) continue
    }
    out.push(t)
  }
  return out
}

// ---- order ----

export type SortField = 'created_time' | 'file_name' | 'speed' | 'eta' | 'status'
export type SortOrder = 'asc' | 'desc'

/** Values compare as they are, missing ones as empty text; ties keep the list's order. */
export function sortTasks(list: readonly ListedTask[], field: SortField, order: SortOrder): ListedTask[] {
  const sign = order === 'asc' ? 1 : -1
  const keyed = list.map((t, i) => ({ t, i, v: (t[field] ?? '') as string | number }))
  keyed.sort((a, b) => (a.v < b.v ? -sign : a.v > b.v ? sign : a.i - b.i))
  return keyed.map((k) => k.t)
}

function createdMs(t: ListedTask): number {
  const ms = Date.parse(String(t.created_time ?? ''))
  return Number.isFinite(ms) ? ms : 0
}

/** The order a batch start uses: oldest first (unparsable dates as 0), ties by id text. */
export function batchStartOrder(list: readonly ListedTask[]): ListedTask[] {
  return [...list].sort((a, b) => createdMs(a) - createdMs(b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
}

/** The order a batch pause uses: queued entries first, otherwise as given. */
export function batchPauseOrder(list: readonly ListedTask[]): ListedTask[] {
  return [...list.filter((t) => t.status === 'queued'), ...list.filter((t) => t.status !== 'queued')]
}

export function isPausable(t: ListedTask): boolean {
  return (isActive(t) || t.status === 'queued') && t.status !== 'stopping'
}

// ---- texts ----

function two(n: number): string {
  return String(n).padStart(2, '0')
}

/** Local time as "2024-01-02 03:04:05"; an invalid date gives "". */
export function formatDateTime(value: unknown): string {
  if (value === null || value === undefined || value === '') return ''
  const d = new Date(value as string)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

const DETAIL_TAIL = /（错误信息：([\s\S]*)）\s*$/

/** An error's tooltip: a trailing "（错误信息：…）" becomes a "[详细错误]" block of its own. */
export function errorTooltip(message: string): string {
  const m = DETAIL_TAIL.exec(message)
  if (!m) return message
  return `${message.slice(0, m.index)}\n[详细错误]\n${m[1]}`
}

/** The start/pause item of the context menu. */
export function startPauseItemLabel(t: ListedTask): string {
  if (t.status === 'seeding') return '暂停做种'
  if (isActive(t)) return '暂停'
  return isComplete(t) ? '开始做种' : '开始'
}
