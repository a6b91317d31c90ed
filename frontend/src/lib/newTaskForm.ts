// The new-task dialog's form: its fields and initial values, the
// DownloadConfig sent with every create, probe and edit (exactly these keys,
// in this order), an existing task's config loaded back, presets copied in,
// and the check that the IP override list fits the chosen protocol.
import type { DownloadConfig, DownloadTask } from '../types/records'

export const MB = 1048576
export const AUTO_CATEGORY_PATH = '__auto_category__'

export interface TaskForm {
  urlText: string
  savePath: string
  fileName: string
  threadCount: number
  smartChunking: boolean
  targetIP: string
  userAgent: string
  noUserAgent: boolean
  referer: string
  refererFromURL: boolean
  cookie: string
  rawHeaders: string
  validateCertificate: boolean
  networkProtocol: string
  speedLimitOn: boolean
  /** MB/s, up to two decimals. */
  speedLimitMB: number
  proxyType: number
  proxyAddress: string
  proxyPort: number
  proxyUsername: string
  proxyPassword: string
  ftpUsername: string
  ftpPassword: string
  ftpPassiveMode: boolean
}

export function emptyForm(urlText = ''): TaskForm {
  return {
    urlText, savePath: '', fileName: '', threadCount: 8, smartChunking: true, targetIP: '',
    userAgent: '', noUserAgent: false, referer: '', refererFromURL: false, cookie: '', rawHeaders: '',
    validateCertificate: true, networkProtocol: 'auto', speedLimitOn: false, speedLimitMB: 0,
    proxyType: 0, proxyAddress: '', proxyPort: 0, proxyUsername: '', proxyPassword: '',
    ftpUsername: '', ftpPassword: '', ftpPassiveMode: true,
  }
}

/** The URL's origin and "/", or the URL itself when it does not parse. */
export function originReferer(url: string): string {
  try {
    const u = new URL(url)
    if (u.origin && u.origin !== 'null') return `${u.origin}/`
  } catch {
    // falls through: the URL itself
  }
  return url
}

export function speedLimitBytes(form: Pick<TaskForm, 'speedLimitOn' | 'speedLimitMB'>): number {
  if (!form.speedLimitOn) return 0
  const v = Number(form.speedLimitMB)
  return Number.isFinite(v) && v > 0 ? Math.floor(v * MB) : 0
}

/** The config for one URL ("" for a probe or edit whose text does not hold exactly one URL). */
export function buildConfig(form: TaskForm, url: string): DownloadConfig {
  const proxyAddress = form.proxyAddress.trim()
  return {
    url,
    file_name: form.fileName,
    thread_count: form.threadCount,
    smart_chunking: form.smartChunking,
    target_ip: form.targetIP,
    user_agent: form.userAgent,
    no_user_agent: form.noUserAgent,
    referer: form.refererFromURL ? originReferer(url) : form.referer,
    cookie: form.cookie,
    raw_headers: form.rawHeaders,
    validate_certificate: form.validateCertificate,
    network_protocol: form.networkProtocol,
    speed_limit: speedLimitBytes(form),
    proxy_type: form.proxyType,
    proxy_address: form.proxyType !== 0 && proxyAddress === '' ? '127.0.0.1' : proxyAddress,
    proxy_port: form.proxyPort,
    proxy_username: form.proxyUsername,
    proxy_password: form.proxyPassword,
    ftp_username: form.ftpUsername,
    ftp_password: form.ftpPassword,
    ftp_passive_mode: form.ftpPassiveMode,
    headers: {},
  }
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

function int(v: unknown): number {
  const n = Number(v)
  return Number.isFinite(n) ? Math.trunc(n) : 0
}

/** The form of an existing task, for an edit. */
export function formFromTask(task: DownloadTask): TaskForm {
  const c = (task.config ?? {}) as Record<string, unknown>
  const limit = int(c.speed_limit)
  const threads = int(c.thread_count ?? task.thread_count)
  return {
    urlText: str(task.url),
    savePath: str(task.path),
    fileName: str(task.file_name),
    threadCount: threads > 0 ? threads : 8,
    smartChunking: c.smart_chunking !== false,
    targetIP: str(c.target_ip),
    userAgent: str(c.user_agent),
    noUserAgent: c.no_user_agent === true,
    referer: str(c.referer),
    refererFromURL: false,
    cookie: str(c.cookie),
    rawHeaders: str(c.raw_headers),
    validateCertificate: c.validate_certificate !== false,
    networkProtocol: str(c.network_protocol) || 'auto',
    speedLimitOn: limit > 0,
    speedLimitMB: limit > 0 ? Math.round((limit / MB) * 100) / 100 : 0,
    proxyType: int(c.proxy_type),
    proxyAddress: str(c.proxy_address),
    proxyPort: int(c.proxy_port),
    proxyUsername: str(c.proxy_username),
    proxyPassword: str(c.proxy_password),
    ftpUsername: str(c.ftp_username),
    ftpPassword: str(c.ftp_password),
    ftpPassiveMode: c.ftp_passive_mode !== false,
  }
}

export type PresetKind = 'http' | 'proxy' | 'ip' | 'ftp'
export type Preset = Record<string, unknown> & { name?: string }

/** Copies a preset's fields into the form. */
export function applyPreset(form: TaskForm, kind: PresetKind, p: Preset): void {
  if (kind === 'http') {
    form.userAgent = str(p.user_agent)
    form.noUserAgent = p.no_user_agent === true
    form.referer = str(p.referer)
    form.refererFromURL = p.referer_from_url === true
    form.cookie = str(p.cookie)
    form.rawHeaders = str(p.raw_headers)
  } else if (kind === 'proxy') {
    form.proxyType = int(p.type)
    form.proxyAddress = str(p.address)
    form.proxyPort = int(p.port)
    form.proxyUsername = str(p.username)
    form.proxyPassword = str(p.password)
  } else if (kind === 'ip') {
    form.targetIP = str(p.target)
  } else {
    form.ftpUsername = str(p.username)
    form.ftpPassword = str(p.password)
    form.ftpPassiveMode = p.passive_mode !== false
  }
}

function looksIPv6(s: string): boolean {
  if (!s.includes(':') || !/^[0-9a-f:.]+$/i.test(s)) return false
  const groups = s.split(':')
  return groups.length >= 2 && groups.length <= 8 && groups.every((g) => g.length <= 4)
}

function isDottedIPv4(s: string): boolean {
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)
}

/** Override entries that do not fit the protocol ("ipv4" or "ipv6"); none for "auto". */
export function ipOverrideMismatches(protocol: string, targets: string): string[] {
  if (protocol !== 'ipv4' && protocol !== 'ipv6') return []
  const entries = targets.split(',').map((s) => s.trim()).filter((s) => s !== '')
  return entries.filter((e) => (protocol === 'ipv4' ? looksIPv6(e) : isDottedIPv4(e)))
}

export function ipMismatchText(protocol: string, mismatches: readonly string[]): string {
  return `当前协议为 ${protocol.toUpperCase()}，以下 IP 与协议不匹配，请移除或切换协议：${mismatches.join(', ')}`
}

/** The duplicate toast's detail for the 1-based line numbers of URLs that already have tasks. */
export function duplicateText(lines: readonly number[]): string {
  return `第 ${lines.join(', ')} ${lines.length === 1 ? '个链接已存在，已为您选中对应任务' : '个链接已存在，已为您选中这些任务'}`
}
