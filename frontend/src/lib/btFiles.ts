// The file selection of the BitTorrent dialog: type groups, the filter and
// sort of the view, the folder tree (flattened to visible rows, so a
// torrent of 100,000 files opens and scrolls like one of ten) and the bulk
// actions. Filters only change the view; only the actions change what is
// downloaded. Padding files are never selected and never counted.

export type Priority = 'skip' | 'normal' | 'high'

export interface BTFile {
  index: number
  source_path: string
  relative_path: string
  size: number
  priority: Priority
  padding: boolean
}

export type TypeGroup = 'video' | 'audio' | 'subtitle' | 'archive' | 'image' | 'document' | 'other' | 'padding'

const EXTENSIONS: [TypeGroup, string][] = [
  ['video', '3g2 3gp asf avi flv m2ts m4v mkv mov mp4 mpeg mpg mts ogm ogv rm rmvb ts vob webm wmv'],
  ['audio', 'aac ac3 aiff ape flac m4a mp3 ogg opus wav wma'],
  ['subtitle', 'ass idx smi srt ssa sub sup vtt'],
  ['archive', '7z bz2 dmg gz img iso rar tar tgz xz zip'],
  ['image', 'avif bmp gif heic jpeg jpg png svg tif tiff webp'],
  ['document', 'csv doc docx epub html md nfo pdf rtf txt xls xlsx'],
]
const GROUP_OF_EXT = new Map<string, TypeGroup>()
for (const [g, list] of EXTENSIONS) for (const ext of list.split(' ')) GROUP_OF_EXT.set(ext, g)

export const TYPE_GROUP_LABELS: Record<TypeGroup, string> = {
  video: '视频', audio: '音频', subtitle: '字幕', archive: '压缩包/镜像', image: '图片', document: '文档', other: '其他', padding: '填充',
}
export const TYPE_GROUP_ORDER: TypeGroup[] = ['video', 'audio', 'subtitle', 'archive', 'image', 'document', 'other', 'padding']

export function filePath(f: Pick<BTFile, 'relative_path' | 'source_path'>): string {
  return f.relative_path || f.source_path || ''
}

function baseName(p: string): string {
  const parts = p.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
}

export function typeGroup(f: BTFile): TypeGroup {
  if (f.padding) return 'padding'
  const name = baseName(filePath(f))
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || dot === name.length - 1) return 'other'
  return GROUP_OF_EXT.get(name.slice(dot + 1).toLowerCase()) ?? 'other'
}

/** The working list from a preview's files: padding always "skip", else its own priority or "normal". */
export function workingFiles(raw: unknown): BTFile[] {
  if (!Array.isArray(raw)) return []
  return raw.filter((f) => f && typeof f === 'object').map((f: Record<string, unknown>, i) => {
    const padding = f.padding === true
    const p = String(f.priority ?? '')
    return {
      index: Number.isInteger(f.index) ? (f.index as number) : i,
      source_path: String(f.source_path ?? ''),
      relative_path: String(f.relative_path ?? ''),
      size: Math.max(0, Number(f.size) || 0),
      priority: padding ? 'skip' : p === 'skip' || p === 'high' ? p : 'normal',
      padding,
    }
  })
}

export const isSelected = (f: BTFile) => !f.padding && f.priority !== 'skip'

// ---- filter and sort ----

export type SortOrder = 'size' | 'original' | 'name' | 'type'
export const SORT_LABELS: Record<SortOrder, string> = {
  size: '大小：从大到小', original: '种子原始顺序', name: '名称：A–Z', type: '类型分组',
}
export const MIN_SIZES: { value: number; label: string }[] = [
  { value: 0, label: '不限大小' },
  { value: 1024, label: '至少 1 KiB' },
  { value: 1024 ** 2, label: '至少 1 MiB' },
  { value: 10 * 1024 ** 2, label: '至少 10 MiB' },
  { value: 100 * 1024 ** 2, label: '至少 100 MiB' },
]

export interface FileFilter {
  search: string
  group: TypeGroup | ''
  minSize: number
  sort: SortOrder
}

export const EMPTY_FILTER: FileFilter = { search: '', group: '', minSize: 0, sort: 'size' }

export function filterActive(f: FileFilter): boolean {
  return f.search.trim() !== '' || f.group !== '' || f.minSize > 0
}

export function matchesFilter(file: BTFile, f: FileFilter): boolean {
  const q = f.search.trim().toLowerCase()
  if (q && !filePath(file).toLowerCase().includes(q)) return false
  if (f.group && typeGroup(file) !== f.group) return false
  return file.size >= f.minSize
}

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' })

interface Sortable { size: number; order: number; name: string; group: TypeGroup }

function compare(a: Sortable, b: Sortable, sort: SortOrder): number {
  switch (sort) {
    case 'original': return a.order - b.order
    case 'name': return collator.compare(a.name, b.name) || a.order - b.order
    case 'type':
      return TYPE_GROUP_ORDER.indexOf(a.group) - TYPE_GROUP_ORDER.indexOf(b.group) || b.size - a.size || a.order - b.order
    default: return b.size - a.size || a.order - b.order
  }
}

export function sortedFiles(files: readonly BTFile[], f: FileFilter): BTFile[] {
  const keyed = files.filter((x) => matchesFilter(x, f)).map((file) => ({
    file, size: file.size, order: file.index, name: filePath(file), group: typeGroup(file),
  }))
  keyed.sort((a, b) => compare(a, b, f.sort))
  return keyed.map((k) => k.file)
}

// ---- tree ----

export interface TreeFolder {
  path: string
  name: string
  depth: number
  folders: TreeFolder[]
  files: BTFile[]
  size: number
  order: number
}

export type TreeRow =
  | { kind: 'folder'; folder: TreeFolder; depth: number }
  | { kind: 'file'; file: BTFile; depth: number }

/** The folder tree of the given files; a multi-file torrent's name becomes the root folder. */
export function buildTree(files: readonly BTFile[], rootName: string, multiFile: boolean): TreeFolder {
  const root: TreeFolder = { path: '', name: '', depth: -1, folders: [], files: [], size: 0, order: Infinity }
  const byPath = new Map<string, TreeFolder>([['', root]])
  const prefix = multiFile && rootName ? [rootName] : []
  for (const file of files) {
    const parts = [...prefix, ...filePath(file).split(/[\\/]/).filter((p) => p !== '')]
    parts.pop()
    let parent = root
    let path = ''
    for (const part of parts) {
      path = path ? `${path}/${part}` : part
      let next = byPath.get(path)
      if (!next) {
        next = { path, name: part, depth: parent.depth + 1, folders: [], files: [], size: 0, order: Infinity }
        byPath.set(path, next)
        parent.folders.push(next)
      }
      parent = next
    }
    parent.files.push(file)
  }
  const total = (node: TreeFolder): void => {
    for (const sub of node.folders) total(sub)
    node.size = node.files.reduce((s, f) => s + f.size, 0) + node.folders.reduce((s, f) => s + f.size, 0)
    // A folder may hold 100,000 files: no spread into Math.min.
    let order = Infinity
    for (const f of node.files) if (f.index < order) order = f.index
    for (const f of node.folders) if (f.order < order) order = f.order
    node.order = order
  }
  total(root)
  return root
}

/** The tree's rows in display order: folders before files, collapsed folders without their content. */
export function treeRows(root: TreeFolder, sort: SortOrder, collapsed: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = []
  const folderKey = (f: TreeFolder): Sortable => ({ size: f.size, order: f.order, name: f.name, group: 'other' })
  const fileKey = (f: BTFile): Sortable => ({ size: f.size, order: f.index, name: baseName(filePath(f)), group: typeGroup(f) })
  const walk = (node: TreeFolder, depth: number): void => {
    const folders = [...node.folders].sort((a, b) => compare(folderKey(a), folderKey(b), sort))
    for (const sub of folders) {
      rows.push({ kind: 'folder', folder: sub, depth })
      if (!collapsed.has(sub.path)) walk(sub, depth + 1)
    }
    const files = [...node.files].sort((a, b) => compare(fileKey(a), fileKey(b), sort))
    for (const file of files) rows.push({ kind: 'file', file, depth })
  }
  walk(root, 0)
  return rows
}

export function folderFiles(folder: TreeFolder): BTFile[] {
  const out: BTFile[] = []
  const walk = (n: TreeFolder) => {
    for (const f of n.files) if (!f.padding) out.push(f)
    for (const s of n.folders) walk(s)
  }
  walk(folder)
  return out
}

export type CheckState = 'on' | 'off' | 'mixed'

export function checkState(files: readonly BTFile[]): CheckState {
  const real = files.filter((f) => !f.padding)
  const selected = real.filter(isSelected).length
  if (real.length > 0 && selected === real.length) return 'on'
  return selected > 0 ? 'mixed' : 'off'
}

/** A folder's shared priority, or "mixed" when its files differ. */
export function groupPriority(files: readonly BTFile[]): Priority | 'mixed' {
  const real = files.filter((f) => !f.padding)
  const first = real[0]?.priority
  if (!first) return 'skip'
  return real.every((f) => f.priority === first) ? first : 'mixed'
}

// ---- actions (they change priorities in place) ----

/** A check keeps "high" and turns anything else into "normal"; clearing sets "skip". */
export function setChecked(files: readonly BTFile[], on: boolean): void {
  for (const f of files) {
    if (f.padding) continue
    f.priority = on ? (f.priority === 'high' ? 'high' : 'normal') : 'skip'
  }
}

export function setPriority(files: readonly BTFile[], p: Priority): void {
  for (const f of files) if (!f.padding) f.priority = p
}

/** "全选" when not all are selected, else "反选" (skip ↔ normal). */
export function selectAllOrInvert(files: readonly BTFile[]): void {
  const real = files.filter((f) => !f.padding)
  if (!real.every(isSelected)) return setChecked(real, true)
  for (const f of real) f.priority = f.priority === 'skip' ? 'normal' : 'skip'
}

export function isVideo(f: BTFile): boolean {
  return typeGroup(f) === 'video'
}

export interface VideoOnlyState {
  on: boolean
  usable: boolean
  hint: string
}

export function videoOnlyState(files: readonly BTFile[]): VideoOnlyState {
  const real = files.filter((f) => !f.padding)
  const videos = real.filter(isVideo).length
  const on = videos > 0 && real.every((f) => isSelected(f) === isVideo(f))
  if (videos === 0) return { on, usable: false, hint: '没有识别到视频文件' }
  if (videos === real.length) return { on, usable: false, hint: '当前全部文件均为视频' }
  return { on, usable: true, hint: on ? '关闭后恢复选择全部文件' : '开启后仅下载视频文件' }
}

/** On: exactly the videos are selected (false when there is none); off: all are. */
export function applyVideoOnly(files: readonly BTFile[], on: boolean): boolean {
  const real = files.filter((f) => !f.padding)
  if (!on) {
    setChecked(real, true)
    return true
  }
  if (!real.some(isVideo)) return false
  for (const f of real) setChecked([f], isVideo(f))
  return true
}

export const SMALL_FILE_BYTES = 1024

/** Sets "skip" on every selected file below 1 KiB; returns how many. */
export function excludeSmallFiles(files: readonly BTFile[]): number {
  let n = 0
  for (const f of files) {
    if (isSelected(f) && f.size < SMALL_FILE_BYTES) {
      f.priority = 'skip'
      n++
    }
  }
  return n
}

export function selectionSummary(files: readonly BTFile[]): { all: number; selected: number; selectedSize: number } {
  let all = 0, selected = 0, selectedSize = 0
  for (const f of files) {
    if (f.padding) continue
    all++
    if (f.priority !== 'skip') {
      selected++
      selectedSize += f.size
    }
  }
  return { all, selected, selectedSize }
}

/** Sizes of the dialog: "0 B" for 0, bytes without decimals, larger units with two. */
export function dialogSize(bytes: number): string {
  const v0 = Math.max(0, Number(bytes) || 0)
  if (v0 === 0) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = v0, i = 0
  while (i < units.length - 1 && v >= 1024) {
    v /= 1024
    i++
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(2)} ${units[i]}`
}
