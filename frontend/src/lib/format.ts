// Number formats of the header, footer and popovers.

export const MB = 1048576
export const KB = 1024

/** "0 B/s", "512 B/s", "1.5 KB/s", "10 MB/s": at most one decimal, no trailing zero. */
export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  let v = typeof bytesPerSecond === 'number' && Number.isFinite(bytesPerSecond) ? bytesPerSecond : 0
  if (v <= 0) return '0 B/s'
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s']
  let i = 0
  while (i < units.length - 1 && v / 1024 >= 1) {
    v /= 1024
    i++
  }
  return `${Math.round(v * 10) / 10} ${units[i]}`
}

/** Bytes as "1.5 GB": the same scale as speeds, without "/s". */
export function formatBytes(bytes: number | null | undefined): string {
  let v = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0
  if (v <= 0) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  while (i < units.length - 1 && v / 1024 >= 1) {
    v /= 1024
    i++
  }
  return `${i === 0 ? v : v.toFixed(v >= 100 ? 0 : 1)} ${units[i]}`
}

/** A value in MB/s: no decimals when whole or at least 10, else one. */
export function mbNumber(bytes: number): string {
  const mb = bytes / MB
  return Number.isInteger(mb) || mb >= 10 ? String(Math.round(mb)) : mb.toFixed(1)
}

export function kbNumber(bytes: number): string {
  return String(Math.round(bytes / KB))
}

export function formatLimitMB(bytes: number | null | undefined): string {
  return !bytes || bytes <= 0 ? '不限' : `${mbNumber(bytes)} MB/s`
}

export function formatLimitKB(bytes: number | null | undefined): string {
  return !bytes || bytes <= 0 ? '不限' : `${kbNumber(bytes)} KB/s`
}

/** The footer's "限速: " text; empty when no limit is set. */
export function footerLimitText(normal: number, btDown: number, btUp: number): string {
  const parts: string[] = []
  if (normal > 0) parts.push(`普通 ${formatLimitMB(normal)}`)
  if (btDown > 0) parts.push(`BT↓ ${formatLimitMB(btDown)}`)
  if (btUp > 0) parts.push(`BT↑ ${formatLimitKB(btUp)}`)
  return parts.join(' · ')
}

export function speedLimitTooltip(normal: number, btDown: number, btUp: number): string {
  return [`普通下载 ${formatLimitMB(normal)}`, `BT 下载 ${formatLimitMB(btDown)}`, `BT 上传 ${formatLimitKB(btUp)}`].join('；')
}

export function concurrencyTooltip(normal: number, bt: number): string {
  return `并发限制：普通下载 ${normal}，BT ${bt}`
}

/** Seconds left from a nanosecond ETA, as "1:02:03" or "02:03"; "--" when unknown. */
export function formatEta(etaNanoseconds: number | null | undefined): string {
  const s = typeof etaNanoseconds === 'number' && etaNanoseconds > 0 ? Math.ceil(etaNanoseconds / 1e9) : 0
  if (s <= 0) return '--'
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = s % 60
  const two = (n: number) => String(n).padStart(2, '0')
  if (h >= 100) return `${Math.floor(h / 24)}天`
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`
}
