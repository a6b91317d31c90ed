// The rules of the BitTorrent settings form: address families, the
// half-open coupling, the units the fields show, the seeding defaults, the
// one-item-per-line lists, client profiles, the strict proxy mode and the
// blocklist statistics' texts. Pure functions over the working copy.
import type { AppSettings, BTSettings, JsonObject } from '../types/records'

const MiB = 1048576
const KiB = 1024

// ---- listen address families ----

export interface Families { ipv4: boolean; ipv6: boolean }

export function familiesOf(listenIP: unknown): Families {
  if (listenIP === '::') return { ipv4: false, ipv6: true }
  if (listenIP === '0.0.0.0') return { ipv4: true, ipv6: false }
  return { ipv4: true, ipv6: true }
}

export function listenIPOf(f: Families): string {
  if (f.ipv4 && f.ipv6) return ''
  return f.ipv6 ? '::' : '0.0.0.0'
}

/** The listen_ip after ticking or clearing one family; the last one stays ticked. */
export function toggleFamily(listenIP: unknown, family: keyof Families, on: boolean): string {
  const next = { ...familiesOf(listenIP), [family]: on }
  if (!next.ipv4 && !next.ipv6) return listenIPOf(familiesOf(listenIP))
  return listenIPOf(next)
}

// ---- connection limits ----

export function clampInt(v: unknown, min: number, max: number, fallback = min): number {
  const n = Number(v)
  if (!Number.isFinite(n)) return fallback
  return Math.min(max, Math.max(min, Math.round(n)))
}

/** Sets the per-task half-open limit; a value above the global one raises the global one. */
export function setPerTaskHalfOpen(bt: BTSettings, value: unknown): void {
  const perTask = clampInt(value, 1, 64, 25)
  bt.max_half_open_connections_per_task = perTask
  if (Number(bt.max_total_half_open_connections) < perTask) bt.max_total_half_open_connections = perTask
}

export function setGlobalHalfOpen(bt: BTSettings, value: unknown): void {
  const floor = clampInt(bt.max_half_open_connections_per_task, 1, 64, 25)
  bt.max_total_half_open_connections = clampInt(value, floor, 256, 100)
}

// ---- units ----

export const mibShown = (bytes: unknown) => Math.round((Number(bytes) || 0) / MiB)
export const mibStored = (mib: unknown) => clampInt(mib, 0, 16384, 64) * MiB
export const kibShown = (bytes: unknown) => Math.round((Number(bytes) || 0) / KiB)
export const kibStored = (kib: unknown) => clampInt(kib, 16, 65536, 1024) * KiB
/** A speed limit in KiB/s as bytes per second, never below 0. */
export const speedStored = (kib: unknown) => Math.max(0, Math.round(Number(kib) || 0)) * KiB

export function seedRatioStored(v: unknown): number {
  const n = typeof v === 'number' ? v : v === '' || v === null || v === undefined ? NaN : Number(v)
  if (Number.isNaN(n)) return 0
  if (n < 0) return -1
  return Math.round(n * 100) / 100
}

export function seedHoursShown(seconds: unknown): number {
  const s = Number(seconds) || 0
  if (s < 0) return -1
  return Math.round((s / 3600) * 100) / 100
}

export function seedSecondsStored(hours: unknown): number {
  const h = Number(hours)
  if (Number.isNaN(h)) return 0
  if (h < 0) return -1
  return Math.max(0, Math.round(h * 3600))
}

// ---- one item per line ----

export const BT_TEXT_LISTS = ['global_trackers', 'tracker_subscription_urls', 'banned_peer_ids', 'banned_client_names', 'banned_peer_ips'] as const
export type BTTextList = (typeof BT_TEXT_LISTS)[number]
export type BTListTexts = Record<BTTextList, string>

export function linesOf(text: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '')
}

export function listTextsOf(bt: BTSettings): BTListTexts {
  const out = {} as BTListTexts
  for (const key of BT_TEXT_LISTS) out[key] = (Array.isArray(bt[key]) ? (bt[key] as string[]) : []).join('\n')
  return out
}

export function copyListTexts(bt: BTSettings, texts: BTListTexts): void {
  for (const key of BT_TEXT_LISTS) bt[key] = linesOf(texts[key])
}

// ---- client profiles ----

export interface ClientProfile { value: string; label: string; description: string }

export const CLIENT_PROFILES: readonly ClientProfile[] = [
  { value: 'native', label: '默认（引擎原生身份）', description: '使用依赖原生的 GT Peer ID 与扩展握手版本。' },
  { value: 'qbittorrent_5_2_3', label: 'qBittorrent 5.2.3', description: 'Peer ID -qB5230- · qBittorrent/5.2.3' },
  { value: 'qbittorrent', label: 'qBittorrent 4.6.7', description: 'Peer ID -qB4670- · qBittorrent/4.6.7' },
  { value: 'transmission_4_1_3', label: 'Transmission 4.1.3', description: 'Peer ID -TR4130- · Transmission/4.1.3' },
  { value: 'transmission', label: 'Transmission 4.0.6', description: 'Peer ID -TR4060- · Transmission/4.0.6' },
  { value: 'deluge_2_2_0', label: 'Deluge 2.2.0', description: 'Peer ID -DE2200- · Deluge 2.2.0' },
  { value: 'biglybt_4_1_0_0', label: 'BiglyBT 4.1.0.0', description: 'Peer ID -BI4100- · BiglyBT 4.1.0.0' },
  { value: 'utorrent', label: 'µTorrent 3.6.0', description: 'Peer ID -UT3600- · µTorrent 3.6.0' },
  { value: 'custom', label: '自定义…', description: '自行填写 Peer ID 前缀与扩展握手版本。' },
]

export function profileDescription(value: unknown): string {
  return CLIENT_PROFILES.find((p) => p.value === value)?.description ?? '仅修改握手声明，是否接受连接由对端决定。'
}

// ---- SOCKS5 and the strict proxy mode ----

export const PROXY_HTTP = 1
export const PROXY_SOCKS5 = 2

interface ProxyPresetLike extends JsonObject { name?: string; type?: number }

function proxyPresets(s: AppSettings): ProxyPresetLike[] {
  return Array.isArray(s.proxy_presets) ? (s.proxy_presets as ProxyPresetLike[]) : []
}

export function socks5PresetNames(s: AppSettings): string[] {
  return proxyPresets(s).filter((p) => Number(p.type) === PROXY_SOCKS5).map((p) => String(p.name ?? ''))
}

export function isSocks5Preset(s: AppSettings, name: unknown): boolean {
  return typeof name === 'string' && name !== '' && socks5PresetNames(s).includes(name)
}

export interface ProxyOption { value: string; label: string; disabled: boolean }

export function btProxyOptions(s: AppSettings): ProxyOption[] {
  return [
    { value: '', label: '不使用代理', disabled: false },
    ...proxyPresets(s).map((p) => {
      const socks = Number(p.type) === PROXY_SOCKS5
      const name = String(p.name ?? '')
      return { value: name, label: `${name} (${socks ? 'SOCKS5' : 'HTTP，不支持 BT'})`, disabled: !socks }
    }),
  ]
}

/** Switches the strict mode; on with no SOCKS5 preset chosen picks the first one (or none). */
export function setPreventDirect(s: AppSettings, on: boolean): void {
  const bt = s.bt_settings ?? (s.bt_settings = {})
  bt.prevent_direct_connections = on
  if (on && !isSocks5Preset(s, bt.proxy_preset)) bt.proxy_preset = socks5PresetNames(s)[0] ?? ''
}

// ---- blocklist and peer-filter statistics ----

export interface BlocklistStats extends JsonObject {
  enabled?: boolean
  loaded?: boolean
  rule_count?: number
  hit_count?: number
  source_size?: number
  configured_path?: string
  loaded_at?: string
}

export function blocklistState(st: BlocklistStats | null | undefined): string {
  if (st?.loaded) return '已加载'
  if (st?.enabled) return '加载失败'
  return '未启用'
}

export function groupedDigits(n: unknown): string {
  const v = Math.trunc(Number(n) || 0)
  return v.toLocaleString('en-US')
}

/** Below 1,024 as bytes; otherwise KiB, MiB or GiB, one decimal from 10 up, else two. */
export function sourceSize(bytes: unknown): string {
  const b = Math.max(0, Number(bytes) || 0)
  if (b < 1024) return `${b} B`
  const units = ['KiB', 'MiB', 'GiB']
  let v = b / 1024
  let i = 0
  while (i < units.length - 1 && v >= 1024) {
    v /= 1024
    i++
  }
  return `${v.toFixed(v >= 10 ? 1 : 2)} ${units[i]}`
}

/** Local date and time, 24-hour; "未加载" for none or the zero time. */
export function loadedAt(iso: unknown): string {
  const t = typeof iso === 'string' && iso !== '' ? new Date(iso) : null
  if (!t || Number.isNaN(t.getTime()) || t.getFullYear() <= 1) return '未加载'
  const p = (n: number) => String(n).padStart(2, '0')
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())} ${p(t.getHours())}:${p(t.getMinutes())}:${p(t.getSeconds())}`
}

/** Whether the edited blocklist path differs from the one the backend has loaded. */
export function blocklistPathChanged(edited: unknown, st: BlocklistStats | null | undefined, caseInsensitive = false): boolean {
  const a = String(edited ?? '').trim()
  const b = String(st?.configured_path ?? '').trim()
  return caseInsensitive ? a.toLowerCase() !== b.toLowerCase() : a !== b
}
