// Small rules of the BitTorrent dialog: the info hash of a magnet, the
// seeding values as shown and as sent, and the discovery note.
import type { AppSettings } from '../types/records'

const BTIH = /^urn:btih:([0-9a-f]{40}|[a-z2-7]{32})$/i
const BTMH = /^urn:btmh:1220([0-9a-f]{64})$/i

/** The first valid "urn:btih:" hash (40 hex or 32 base32), else the v2 "urn:btmh:1220" one, lower-cased. */
export function magnetInfoHash(text: string): string {
  let url: URL
  try {
    url = new URL(String(text ?? '').trim())
  } catch {
    return ''
  }
  if (url.protocol !== 'magnet:') return ''
  const xts = new URLSearchParams(url.search).getAll('xt')
  for (const xt of xts) {
    const m = BTIH.exec(xt.trim())
    if (m) return m[1]!.toLowerCase()
  }
  for (const xt of xts) {
    const m = BTMH.exec(xt.trim())
    if (m) return m[1]!.toLowerCase()
  }
  return ''
}

export function looksLikeMagnet(text: string): boolean {
  return String(text ?? '').trim().toLowerCase().startsWith('magnet:?')
}

/** The ratio as sent: not a number → 0, negative → -1. */
export function ratioForRequest(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v)
  if (!Number.isFinite(n)) return 0
  return n < 0 ? -1 : n
}

/** Hours as seconds sent: rounded, negative → -1. */
export function hoursToSeconds(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(v)
  if (!Number.isFinite(n)) return 0
  return n < 0 ? -1 : Math.round(n * 3600)
}

export function secondsToHours(v: unknown): number {
  const n = Number(v)
  if (!Number.isFinite(n)) return 0
  return n < 0 ? -1 : n / 3600
}

export function seedingSummary(enabled: boolean, ratio: number, hours: number): string {
  if (!enabled) return '不做种'
  const parts: string[] = []
  if (ratio > 0) parts.push(`${ratio} ×`)
  if (hours > 0) parts.push(`${hours} 小时`)
  return parts.length ? `做种 · ${parts.join(' / ')}` : '持续做种'
}

export function discoveryNote(mode: string, settings: AppSettings | null): string {
  if (mode === 'pt') return 'PT：不使用 DHT 和全局 Tracker，仅使用资源自带发现源'
  const bt = (settings?.bt_settings ?? {}) as Record<string, unknown>
  const noDirect = bt.prevent_direct_connections === true
  const dht = noDirect ? 'DHT 已关闭（防直连）' : bt.enable_dht === false ? 'DHT 已在设置中关闭' : 'DHT 已开启'
  const globals = Array.isArray(bt.global_trackers) ? bt.global_trackers.filter((t) => String(t).trim() !== '') : []
  const subs = Array.isArray(bt.tracker_subscription_urls) ? bt.tracker_subscription_urls.filter((t) => String(t).trim() !== '') : []
  const configured = globals.length > 0 || (bt.tracker_subscriptions_enabled === true && subs.length > 0)
  const trackers = noDirect
    ? '使用全局 Tracker（仅代理安全协议）'
    : configured ? '使用全局 Tracker（手动 + 自动订阅）' : '全局 Tracker 无已配置列表'
  return `BT：${dht} · ${trackers}`
}

/** The first non-comment line of a text/uri-list, else the plain text. */
export function droppedMagnetText(uriList: string, plain: string): string {
  const line = uriList.split(/\r?\n/).map((l) => l.trim()).find((l) => l !== '' && !l.startsWith('#'))
  return (line ?? plain ?? '').trim()
}
