// File icons: the built-in shape's group, colour and label by extension,
// and the system icons asked from the backend (GetFileIcon), cached for the
// page's life with concurrent asks sharing one call.
import { bridge } from '../bridge'

export type IconGroup = 'archive' | 'video' | 'audio' | 'image' | 'code' | 'exe' | 'android' | 'disk' | 'pdf' | 'doc' | 'xls' | 'other'

const GROUPS: Record<Exclude<IconGroup, 'other'>, string[]> = {
  archive: ['zip', 'rar', '7z', 'tar', 'gz', 'xz', 'br'],
  video: ['mp4', 'mkv', 'avi', 'mov', 'webm', 'flv', 'wmv'],
  audio: ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg', 'wma'],
  image: ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'svg', 'webp', 'ico', 'tiff'],
  code: ['html', 'js', 'css', 'vue', 'json', 'xml', 'go', 'py', 'java', 'c', 'cpp', 'ts', 'php', 'rb', 'sh'],
  exe: ['exe', 'msi', 'bat', 'cmd'],
  android: ['apk'],
  disk: ['iso', 'img', 'dmg', 'bin'],
  pdf: ['pdf'],
  doc: ['doc', 'docx', 'rtf', 'ppt', 'pptx', 'txt', 'md'],
  xls: ['xls', 'xlsx', 'csv'],
}

const BY_EXT = new Map<string, IconGroup>()
for (const [group, exts] of Object.entries(GROUPS)) for (const e of exts) BY_EXT.set(e, group as IconGroup)

const COLOURS: Record<IconGroup, string> = {
  archive: '#c98a12', video: '#8a4fd8', audio: '#d6458f', image: '#1f9d8a', code: '#2f6fed', exe: '#5b6678',
  android: '#3ddc84', disk: '#0f8fb3', pdf: '#d64545', doc: '#2b5fd9', xls: '#1f9d63', other: '#8a94a6',
}

/** The extension without its dot, lower-cased; "" without one. */
export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? ''
  const dot = base.lastIndexOf('.')
  return dot > 0 && dot < base.length - 1 ? base.slice(dot + 1).toLowerCase() : ''
}

export interface BuiltinIcon { group: IconGroup; colour: string; label: string }

export function builtinIcon(name: string): BuiltinIcon {
  const ext = extensionOf(name)
  const group = BY_EXT.get(ext) ?? 'other'
  let colour = COLOURS[group]
  if (ext === 'ppt' || ext === 'pptx') colour = '#e0702a'
  else if (ext === 'txt') colour = '#8a94a6'
  const label = group === 'pdf' ? 'PDF' : group === 'doc' ? 'DOC' : group === 'xls' ? 'XLS' : group === 'other' ? ext.slice(0, 3).toUpperCase() : ''
  return { group, colour, label }
}

const answers = new Map<string, string>()
const asking = new Map<string, Promise<string>>()

/** The cache key of a system icon, or "" when none is asked (".exe" only for a completed file with a path). */
export function systemIconKey(ext: string, path: string, completed: boolean, version: string): string {
  if (!ext) return ''
  if (ext === 'exe') return completed && path ? `exe|${path}|${version}` : ''
  return `ext|${ext}`
}

/** The system icon's data URL; "" (keep the built-in one) when the backend has none or fails. */
export function systemIcon(ext: string, path: string, completed: boolean, version: string): Promise<string> {
  const key = systemIconKey(ext, path, completed, version)
  if (!key) return Promise.resolve('')
  const known = answers.get(key)
  if (known !== undefined) return Promise.resolve(known)
  const pending = asking.get(key)
  if (pending) return pending
  const call = bridge().call('GetFileIcon', `.${ext}`, ext === 'exe' ? path : '', completed)
    .then((v) => (typeof v === 'string' ? v : ''), () => '')
    .then((v) => {
      answers.set(key, v)
      asking.delete(key)
      return v
    })
  asking.set(key, call)
  return call
}
