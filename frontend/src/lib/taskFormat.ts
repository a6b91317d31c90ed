// How a listed task reads: status labels and colours, size, speed and
// remaining time, the protocol badge.
import type { ListedTask } from '../store/download'

export type Tone = 'neutral' | 'info' | 'seeding' | 'warning' | 'success' | 'danger'

const STATUS: Record<string, [string, Tone]> = {
  queued: ['排队中', 'neutral'],
  probing: ['探测中', 'neutral'],
  fetching_metadata: ['获取元数据', 'neutral'],
  checking: ['校验中', 'info'],
  downloading: ['下载中', 'info'],
  seeding: ['做种中', 'seeding'],
  stopping: ['停止中', 'warning'],
  paused: ['已暂停', 'warning'],
  completed: ['已完成', 'success'],
  failed: ['失败', 'danger'],
  deleting: ['删除中', 'warning'],
  delete_failed: ['删除失败', 'danger'],
  merging: ['合并中', 'info'],
}

export function statusLabel(status: string): string {
  return STATUS[status]?.[0] ?? status
}

export function statusTone(status: string): Tone {
  return STATUS[status]?.[1] ?? 'neutral'
}

/** "0 B" below 1; otherwise at most two decimals, trailing zeros dropped. */
export function formatSize(bytes: number | null | undefined): string {
  let v = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0
  if (v < 1) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  while (i < units.length - 1 && v / 1024 >= 1) {
    v /= 1024
    i++
  }
  return `${Math.round(v * 100) / 100} ${units[i]}`
}

export function formatTaskSpeed(bytesPerSecond: number | null | undefined): string {
  return !bytesPerSecond || bytesPerSecond <= 0 ? '-' : `${formatSize(bytesPerSecond)}/s`
}

export function isBTEntry(t: ListedTask): boolean {
  return t.task_type === 'bt' || t.id.startsWith('bt:')
}

export function formatRemaining(t: ListedTask): string {
  if (isBTEntry(t) && t.status === 'checking') {
    const p = Math.round(Math.min(100, Math.max(0, Number(t.checking_progress) || 0)))
    return `校验 ${p}%`
  }
  if (t.status === 'completed') return '-'
  const s = Math.floor((Number(t.eta) || 0) / 1e9)
  if (s <= 0) return '-'
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = s % 60
  if (h > 0) return `${h}小时 ${m}分`
  if (m > 0) return `${m}分 ${sec}秒`
  return `${sec}秒`
}

export function progressPercent(t: ListedTask): number {
  if (t.status === 'completed') return 100
  const total = Number(t.total_size) || 0
  if (total <= 0) return typeof t.progress === 'number' ? Math.min(100, Math.max(0, t.progress)) : 0
  return Math.min(100, Math.max(0, ((Number(t.downloaded) || 0) / total) * 100))
}

export function protocolBadge(t: ListedTask): string {
  const url = String(t.url ?? '')
  if (isBTEntry(t) || url.toLowerCase().startsWith('magnet:')) {
    return t.discovery_mode === 'pt' || t.private === true ? 'PT' : 'BT'
  }
  const scheme = /^([a-z]+):/i.exec(url)?.[1]?.toLowerCase() ?? ''
  return ['http', 'https', 'ftp', 'bt'].includes(scheme) ? scheme.toUpperCase() : ''
}
