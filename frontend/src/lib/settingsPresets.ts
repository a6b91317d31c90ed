// The named request presets and the save-path history of the settings
// dialog: saving an edited preset (the default follows a rename), deleting
// one (the default is cleared), and for proxy presets the BitTorrent proxy
// fields that name them. All edits act on the dialog's working copy.
import type { AppSettings, JsonObject } from '../types/records'

export type PresetKind = 'http' | 'proxy' | 'ip' | 'ftp'

export const PRESET_KEYS: Record<PresetKind, { list: string; def: string }> = {
  http: { list: 'http_presets', def: 'default_http_preset' },
  proxy: { list: 'proxy_presets', def: 'default_proxy_preset' },
  ip: { list: 'ip_override_presets', def: 'default_ip_override_preset' },
  ftp: { list: 'ftp_presets', def: 'default_ftp_preset' },
}

export interface Preset extends JsonObject {
  name: string
  user_agent?: string
  no_user_agent?: boolean
  referer?: string
  referer_from_url?: boolean
  cookie?: string
  raw_headers?: string
  type?: number
  address?: string
  port?: number
  username?: string
  password?: string
  target?: string
  passive_mode?: boolean
}

export function presetsOf(s: AppSettings, kind: PresetKind): Preset[] {
  const key = PRESET_KEYS[kind].list
  if (!Array.isArray(s[key])) s[key] = []
  return s[key] as Preset[]
}

export function newPreset(kind: PresetKind): Preset {
  switch (kind) {
    case 'http': return { name: '', user_agent: '', no_user_agent: false, referer: '', referer_from_url: false, cookie: '', raw_headers: '' }
    case 'proxy': return { name: '', type: 1, address: '', port: 0, username: '', password: '' }
    case 'ip': return { name: '', target: '' }
    case 'ftp': return { name: '', username: '', password: '', passive_mode: true }
  }
}

/**
 * Puts `draft` in place of the preset named `originalName` (the name it had
 * when editing began, or null when adding; a new preset whose name exists
 * replaces that one), else appends it.
 */
export function savePreset(s: AppSettings, kind: PresetKind, draft: Preset, originalName: string | null): void {
  const list = presetsOf(s, kind)
  const key = originalName ?? draft.name
  const copy = JSON.parse(JSON.stringify(draft)) as Preset
  const i = list.findIndex((p) => p.name === key)
  if (i >= 0) list[i] = copy
  else list.push(copy)
  const renamed = originalName !== null && originalName !== draft.name
  if (!renamed) return
  const def = PRESET_KEYS[kind].def
  if (s[def] === originalName) s[def] = draft.name
  const bt = s.bt_settings
  if (kind === 'proxy' && bt && bt.proxy_preset === originalName) bt.proxy_preset = draft.name
}

export function deletePreset(s: AppSettings, kind: PresetKind, name: string): void {
  const key = PRESET_KEYS[kind].list
  s[key] = presetsOf(s, kind).filter((p) => p.name !== name)
  const def = PRESET_KEYS[kind].def
  if (s[def] === name) s[def] = ''
  const bt = s.bt_settings
  if (kind === 'proxy' && bt && bt.proxy_preset === name) {
    bt.proxy_preset = ''
    bt.prevent_direct_connections = false
  }
}

/** The star: sets the default, or clears it when it already is the default. */
export function toggleDefaultPreset(s: AppSettings, kind: PresetKind, name: string): void {
  const def = PRESET_KEYS[kind].def
  s[def] = s[def] === name ? '' : name
}

/** The warning that refuses a proxy preset, or null when it can be saved. */
export function proxyPresetProblem(p: Preset): string | null {
  if (!String(p.name ?? '').trim()) return '请输入预设名称'
  if (!String(p.address ?? '').trim()) return '请输入代理地址'
  if (!Number(p.port)) return '请输入代理端口'
  return null
}

// ---- save-path history ----

export const AUTO_CATEGORY_PATH = '__auto_category__'

export function addSavePath(s: AppSettings, raw: string): 'added' | 'exists' | 'empty' {
  const path = raw.trim()
  if (!path) return 'empty'
  const history = Array.isArray(s.save_path_history) ? (s.save_path_history as string[]) : (s.save_path_history = [])
  if (history.includes(path)) return 'exists'
  history.push(path)
  return 'added'
}

export function removeSavePath(s: AppSettings, path: string): void {
  s.save_path_history = (Array.isArray(s.save_path_history) ? (s.save_path_history as string[]) : []).filter((p) => p !== path)
  if (s.default_preset_save_path === path) s.default_preset_save_path = ''
}

export function toggleDefaultSavePath(s: AppSettings, path: string): void {
  s.default_preset_save_path = s.default_preset_save_path === path ? '' : path
}
