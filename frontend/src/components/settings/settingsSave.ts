// The settings dialog's save: the checks in their order (open editors, the
// takeover filter, the extension token, the strict proxy mode), one
// SaveSettings with the whole record, the window scale, then both servers
// brought in line with the saved switches. The page's side effects (toasts,
// tab switches, highlights) come in through SaveUI, so the order can be
// tested without a DOM.
import { bridge } from '../../bridge'
import type { ToastMessage } from '../../kit/toast'
import type { AppSettings } from '../../types/records'
import { copyListTexts, isSocks5Preset } from '../../lib/btSettingsForm'
import { finishTakeoverFilter, validateTakeoverFilter } from '../../lib/takeoverFilter'
import { normalizeTakeoverFilter, type TakeoverFilter } from '../../lib/settingsNormalize'
import { openEditor, TAB_OF_EDITOR, type EditorKind, type SettingsForm } from './formState'

export const TOKEN_MISSING = 'Extension API Token 不能为空'

const EDITOR_WARNINGS: Record<EditorKind, string> = {
  http: 'HTTP预设未保存，请先保存或取消',
  proxy: '代理预设未保存，请先保存或取消',
  ip: 'IP覆盖预设未保存，请先保存或取消',
  ftp: 'FTP预设未保存，请先保存或取消',
  category: '文件分类未保存，请先保存或取消',
}

export interface SaveUI {
  toast(m: ToastMessage): void
  showTab(key: string): void
  highlightEditor(kind: EditorKind): void
  /** Shows the extension tab with its token field marked. */
  tokenCheck(): void
}

export type SaveOutcome =
  | { kind: 'refused' }
  | { kind: 'failed' }
  | { kind: 'token-missing' }
  | { kind: 'saved'; settings: AppSettings; scale: number }

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

export function tokenBlank(s: AppSettings): boolean {
  return String(s.extension_api_token ?? '').trim() === ''
}

type ServerMethods = { status: 'GetAria2RPCStatus' | 'GetExtensionAPIStatus'; start: 'StartAria2RPC' | 'StartExtensionAPI'; stop: 'StopAria2RPC' | 'StopExtensionAPI' }

/** Starts, stops or restarts one server to match `enabled`; restarts so that an edited address, port or token takes effect. */
export async function syncServer(m: ServerMethods, enabled: boolean): Promise<void> {
  const b = bridge()
  const running = await b.call(m.status)
  if (running) await b.call(m.stop)
  if (enabled) await b.call(m.start)
  await b.call(m.status)
}

export async function saveSettingsForm(f: SettingsForm, scaleAtLoad: number, ui: SaveUI): Promise<SaveOutcome> {
  const s = f.settings
  const editor = openEditor(f)
  if (editor) {
    ui.toast({ severity: 'warn', summary: '提示', detail: EDITOR_WARNINGS[editor], life: 3000 })
    ui.showTab(TAB_OF_EDITOR[editor])
    ui.highlightEditor(editor)
    return { kind: 'refused' }
  }
  // Checked on the working copy itself (normalised at opening): the check
  // trims names and values in place, and normalising first would hide the
  // empty ones it must refuse.
  const raw = s.extension_takeover_filter as TakeoverFilter | undefined
  const filter = raw && Array.isArray(raw.whitelist) && Array.isArray(raw.blacklist) ? raw : normalizeTakeoverFilter(raw)
  const problem = validateTakeoverFilter(filter)
  if (problem) {
    ui.toast({ severity: 'warn', summary: '接管过滤规则无效', detail: problem, life: 5000 })
    ui.showTab('9')
    return { kind: 'refused' }
  }
  s.extension_takeover_filter = finishTakeoverFilter(filter)
  if (s.extension_api_enabled === true && tokenBlank(s)) {
    ui.tokenCheck()
    return { kind: 'refused' }
  }
  const bt = s.bt_settings ?? (s.bt_settings = {})
  copyListTexts(bt, f.lists)
  if (bt.prevent_direct_connections === true && !isSocks5Preset(s, bt.proxy_preset)) {
    ui.showTab('11')
    ui.toast({ severity: 'warn', summary: 'BT 防直连设置无效', detail: '启用防直连前必须选择一个有效的 SOCKS5 代理预设。', life: 5000 })
    return { kind: 'refused' }
  }

  const record: AppSettings = JSON.parse(JSON.stringify(s))
  let scale = scaleAtLoad
  try {
    await bridge().call('SaveSettings', record)
    const wanted = Number(record.ui_scale)
    if (wanted && wanted !== scaleAtLoad) {
      await bridge().call('ApplyWindowScale', wanted)
      scale = wanted
    }
  } catch (err) {
    console.error('[Settings] 保存失败:', err)
    ui.toast({ severity: 'error', summary: '保存失败', detail: errorText(err), life: 5000 })
    return { kind: 'failed' }
  }

  try {
    await syncServer({ status: 'GetAria2RPCStatus', start: 'StartAria2RPC', stop: 'StopAria2RPC' }, record.aria2_rpc_enabled === true)
  } catch (err) {
    console.error('[Settings] RPC 服务操作失败:', err)
  }
  try {
    await syncServer({ status: 'GetExtensionAPIStatus', start: 'StartExtensionAPI', stop: 'StopExtensionAPI' }, record.extension_api_enabled === true)
  } catch (err) {
    console.error('[Settings] Extension API 服务操作失败:', err)
    if (errorText(err).includes(TOKEN_MISSING)) {
      ui.tokenCheck()
      return { kind: 'token-missing' }
    }
  }
  ui.toast({ severity: 'success', summary: '保存成功', detail: '设置已更新', life: 3000 })
  return { kind: 'saved', settings: record, scale }
}
