// The settings dialog's state, shared by its tabs: the working copy of the
// settings (reloaded at every opening, discarded on "取消"), the five
// BitTorrent lists as text, the open editors, and the highlights. One
// dialog exists for the page's life, so one state does.
import { reactive } from 'vue'
import type { AppSettings } from '../../types/records'
import type { BTListTexts } from '../../lib/btSettingsForm'
import type { CategoryRule, FileCategory } from '../../lib/settingsNormalize'
import type { Preset, PresetKind } from '../../lib/settingsPresets'

export interface PresetEditor { draft: Preset; original: string | null }
export interface CategoryEditor { draft: FileCategory }
export interface RuleEditor { draft: CategoryRule }
export type EditorKind = PresetKind | 'category'

export const TAB_OF_EDITOR: Record<EditorKind, string> = { http: '1', proxy: '2', ip: '3', ftp: '5', category: '10' }

export interface SettingsForm {
  settings: AppSettings
  lists: BTListTexts
  presetEditors: Record<PresetKind, PresetEditor | null>
  categoryEditor: CategoryEditor | null
  ruleEditor: RuleEditor | null
  highlighted: EditorKind | ''
  tokenInvalid: boolean
  tab: string
}

export function emptyLists(): BTListTexts {
  return { global_trackers: '', tracker_subscription_urls: '', banned_peer_ids: '', banned_client_names: '', banned_peer_ips: '' }
}

export const form = reactive<SettingsForm>({
  settings: {},
  lists: emptyLists(),
  presetEditors: { http: null, proxy: null, ip: null, ftp: null },
  categoryEditor: null,
  ruleEditor: null,
  highlighted: '',
  tokenInvalid: false,
  tab: '0',
})

/** The first open editor in the order the save checks them, or null. */
export function openEditor(f: SettingsForm): EditorKind | null {
  for (const kind of ['http', 'proxy', 'ip', 'ftp'] as const) if (f.presetEditors[kind]) return kind
  return f.categoryEditor ? 'category' : null
}

export function closeEditors(f: SettingsForm): void {
  f.presetEditors = { http: null, proxy: null, ip: null, ftp: null }
  f.categoryEditor = null
  f.ruleEditor = null
  f.highlighted = ''
  f.tokenInvalid = false
}
