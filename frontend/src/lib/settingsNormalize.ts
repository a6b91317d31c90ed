// The settings dialog's working copy: the record as GetSettings sends it,
// with the gaps an older or hand-edited settings file can leave filled in,
// so that every control of the dialog has a value of its own type.
import type { AppSettings, BTSettings, JsonObject } from '../types/records'
import type { Platform } from './uiScale'

export interface TLSFingerprintOption { value: string; label: string }

// "golang" is the stored value that turns imitation off (the settings store
// spells it so; the transfer engine then uses its plain TLS client).
export const TLS_FINGERPRINTS: readonly TLSFingerprintOption[] = [
  { value: 'chrome', label: 'Chrome（推荐，自动选择浏览器指纹）' },
  { value: 'firefox', label: 'Firefox 120' },
  { value: 'safari', label: 'Safari 16' },
  { value: 'ios', label: 'iOS 14' },
  { value: 'edge', label: 'Edge 85' },
  { value: 'android', label: 'Android 11 / OkHttp' },
  { value: '360', label: '360 浏览器 7.5' },
  { value: 'qq', label: 'QQ 浏览器 11.1' },
  { value: 'randomized', label: '随机指纹' },
  { value: 'golang', label: '关闭指纹模拟（系统 TLS）' },
]

export const TRACKER_PROTOCOLS = ['tcp', 'udp', 'http', 'https', 'ws', 'wss'] as const
export type TrackerProtocol = (typeof TRACKER_PROTOCOLS)[number]

// The settings store's lists; the page needs them only for a record that
// lacks the key altogether.
export const DEFAULT_TRACKER_SUBSCRIPTION_URLS: readonly string[] = [
  'https://raw.githubusercontent.com/ngosang/trackerslist/master/trackers_best.txt',
  'https://raw.githubusercontent.com/ngosang/trackerslist/master/trackers_best_ip.txt',
  'https://raw.githubusercontent.com/XIU2/TrackersListCollection/master/all.txt',
  'https://newtrackon.com/api/stable',
]

export const DEFAULT_BANNED_CLIENT_NAMES: readonly string[] = [
  'Xunlei', 'hp/torrent', 'dt/torrent', 'xm/torrent', 'taipei-torrent', 'Rain 0.0.0', 'xfplay', 'StellarPlayer',
  'FlashGet', 'Tudou', 'TorrentStorm', 'QQDownload', 'qBittorrent/3.3.15', 'github.com/thank243/trafficConsume',
  'go.torrent dev', 'offline-download', '\u07AD__',
]

export const BT_DEFAULTS: Readonly<Record<string, unknown>> = {
  schema_version: 8,
  enabled: true,
  default_save_path: '',
  listen_ip: '',
  listen_port: 0,
  max_active_tasks: 5,
  max_download_speed: 0,
  max_upload_speed: 0,
  max_unverified_bytes: 64 * 1048576,
  max_peer_request_data_per_conn: 1048576,
  max_global_trackers_per_task: 24,
  max_webseed_connections_per_task: 1,
  max_peer_connections_per_task: 50,
  max_half_open_connections_per_task: 25,
  max_total_half_open_connections: 100,
  peer_dial_rate: 10,
  ip_blocklist_path: '',
  enable_dht: true,
  enable_pex: true,
  enable_utp: true,
  enable_port_forwarding: false,
  encryption_mode: 'preferred',
  client_profile: 'native',
  custom_bep20_prefix: '',
  custom_extended_client_version: '',
  tracker_subscriptions_enabled: true,
  tracker_subscriptions_migrated: false,
  seed_after_download: false,
  default_seed_ratio: 1,
  default_seed_time_seconds: 0,
  proxy_preset: '',
  prevent_direct_connections: false,
}

const BT_LISTS = ['global_trackers', 'tracker_subscription_trackers', 'tracker_subscription_urls', 'banned_peer_ids', 'banned_client_names', 'banned_peer_ips'] as const

function isObject(v: unknown): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v)
}

function strings(v: unknown): string[] {
  return Array.isArray(v) ? v.map(text) : []
}

/** "::" for any IPv6 address, "0.0.0.0" for IPv4, "" (both families) when empty. */
export function normalizeListenIP(v: unknown): string {
  const ip = text(v).trim()
  if (ip === '') return ''
  return ip.includes(':') ? '::' : '0.0.0.0'
}

export function normalizeBTSettings(raw: unknown): BTSettings {
  const src = isObject(raw) ? raw : {}
  const out: BTSettings = { ...src }
  for (const [key, value] of Object.entries(BT_DEFAULTS)) {
    if (out[key] === undefined || out[key] === null) out[key] = value
  }
  out.listen_ip = normalizeListenIP(src.listen_ip)
  const protocols: Record<string, boolean> = {}
  for (const p of TRACKER_PROTOCOLS) protocols[p] = true
  if (isObject(src.tracker_protocols)) {
    for (const [k, v] of Object.entries(src.tracker_protocols)) protocols[k] = v === true
  }
  out.tracker_protocols = protocols
  for (const key of BT_LISTS) {
    const absent = !Array.isArray(src[key])
    if (absent && key === 'tracker_subscription_urls') out[key] = [...DEFAULT_TRACKER_SUBSCRIPTION_URLS]
    else if (absent && key === 'banned_client_names') out[key] = [...DEFAULT_BANNED_CLIENT_NAMES]
    else out[key] = strings(src[key])
  }
  return out
}

// ---- file categories ----

export interface CategoryCondition extends JsonObject {
  target: string
  operator: string
  value: string
  case_sensitive: boolean
}
export interface CategoryRule extends JsonObject {
  id: string
  name: string
  enabled: boolean
  condition_mode: 'all' | 'any'
  conditions: CategoryCondition[]
}
export interface FileCategory extends JsonObject {
  id: string
  name: string
  enabled: boolean
  save_path: string
  rules: CategoryRule[]
}

/** prefix-<time in base 36>-<six random base-36 characters> */
export function generateId(prefix: string, now: number = Date.now(), random: () => number = Math.random): string {
  let tail = ''
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36)
  return `${prefix}-${now.toString(36)}-${tail}`
}

export function normalizeCondition(raw: unknown): CategoryCondition {
  const c = isObject(raw) ? raw : {}
  return {
    ...c,
    target: text(c.target).trim() || 'extension',
    operator: text(c.operator).trim() || 'equals',
    value: text(c.value),
    case_sensitive: c.case_sensitive === true,
  }
}

export function normalizeRule(raw: unknown): CategoryRule {
  const r = isObject(raw) ? raw : {}
  return {
    ...r,
    id: text(r.id).trim() || generateId('rule'),
    name: text(r.name),
    enabled: r.enabled !== false,
    condition_mode: r.condition_mode === 'any' ? 'any' : 'all',
    conditions: Array.isArray(r.conditions) ? r.conditions.map(normalizeCondition) : [],
  }
}

export function normalizeCategory(raw: unknown): FileCategory {
  const c = isObject(raw) ? raw : {}
  return {
    ...c,
    id: text(c.id).trim() || generateId('cat'),
    name: text(c.name),
    enabled: c.enabled !== false,
    save_path: text(c.save_path),
    rules: Array.isArray(c.rules) ? c.rules.map(normalizeRule) : [],
  }
}

export function normalizeCategories(raw: unknown): FileCategory[] {
  return Array.isArray(raw) ? raw.map(normalizeCategory) : []
}

// ---- takeover filter ----

export const TAKEOVER_TARGETS = ['extension', 'file_name', 'domain', 'url_path', 'url'] as const
export const MATCH_OPERATORS = ['equals', 'contains', 'domain_suffix', 'wildcard', 'regex'] as const
export type TakeoverListName = 'whitelist' | 'blacklist'

export interface TakeoverRule extends JsonObject {
  id: string
  name: string
  enabled: boolean
  target: string
  operator: string
  value: string
  case_sensitive: boolean
}
export interface TakeoverFilter extends JsonObject {
  schema_version: number
  updated_at: string
  list_order: TakeoverListName[]
  whitelist_enabled: boolean
  blacklist_enabled: boolean
  whitelist: TakeoverRule[]
  blacklist: TakeoverRule[]
}

export function normalizeListOrder(raw: unknown): TakeoverListName[] {
  const out: TakeoverListName[] = []
  for (const name of Array.isArray(raw) ? raw : []) {
    if ((name === 'blacklist' || name === 'whitelist') && !out.includes(name)) out.push(name)
  }
  for (const name of ['blacklist', 'whitelist'] as const) if (!out.includes(name)) out.push(name)
  return out
}

export function normalizeTakeoverRule(raw: unknown, idPrefix = 'takeover-rule'): TakeoverRule {
  const r = isObject(raw) ? raw : {}
  const target = text(r.target)
  const operator = text(r.operator)
  return {
    ...r,
    id: text(r.id).trim() || generateId(idPrefix),
    name: text(r.name).trim() || '新规则',
    enabled: r.enabled !== false,
    target: (TAKEOVER_TARGETS as readonly string[]).includes(target) ? target : 'url',
    operator: (MATCH_OPERATORS as readonly string[]).includes(operator) ? operator : 'contains',
    value: text(r.value).trim(),
    case_sensitive: r.case_sensitive === true,
  }
}

function rules(raw: unknown): TakeoverRule[] {
  return (Array.isArray(raw) ? raw : []).map((r) => normalizeTakeoverRule(r)).filter((r) => r.value !== '')
}

export function normalizeTakeoverFilter(raw: unknown): TakeoverFilter {
  const f = isObject(raw) ? raw : {}
  const schema = typeof f.schema_version === 'number' && f.schema_version > 0 ? f.schema_version : 1
  return {
    ...f,
    schema_version: schema,
    updated_at: text(f.updated_at),
    list_order: normalizeListOrder(f.list_order),
    whitelist_enabled: f.whitelist_enabled === true,
    blacklist_enabled: f.blacklist_enabled === true,
    whitelist: rules(f.whitelist),
    blacklist: rules(f.blacklist),
  }
}

// ---- the whole record ----

/** A deep working copy of `raw` with every gap filled; `raw` is untouched. */
export function normalizeSettings(raw: AppSettings | null | undefined, platform: Platform): AppSettings {
  const s: AppSettings = JSON.parse(JSON.stringify(raw ?? {}))
  if (!s.ui_scale) s.ui_scale = 100
  if (!s.disk_cache_size) s.disk_cache_size = 512
  for (const key of ['default_worker_culling', 'release_memory_on_tray'] as const) if (typeof s[key] !== 'boolean') s[key] = true
  if (typeof s.launch_at_login !== 'boolean') s.launch_at_login = false
  if (!text(s.log_level)) s.log_level = 'info'
  if (!TLS_FINGERPRINTS.some((f) => f.value === s.tls_fingerprint)) s.tls_fingerprint = 'chrome'
  if (!text(s.extension_api_listen_ip)) s.extension_api_listen_ip = '127.0.0.1'
  s.enable_file_categories = Boolean(s.enable_file_categories)
  if (typeof s.use_system_icon !== 'boolean') s.use_system_icon = platform === 'windows'
  for (const key of ['save_path_history', 'http_presets', 'proxy_presets', 'ip_override_presets', 'ftp_presets'] as const) {
    if (!Array.isArray(s[key])) s[key] = []
  }
  if (!isObject(s.retry_strategy)) s.retry_strategy = { max_retries: 5, initial_delay_ms: 1000, max_delay_ms: 30000 }
  s.file_categories = normalizeCategories(s.file_categories)
  s.extension_takeover_filter = normalizeTakeoverFilter(s.extension_takeover_filter)
  s.bt_settings = normalizeBTSettings(s.bt_settings)
  return s
}
