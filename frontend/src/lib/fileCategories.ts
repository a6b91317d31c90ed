// File categories in the settings dialog: the built-in list that
// "重置默认分类" restores (the same list the settings store writes for a
// new settings file), and the checks of the category and rule editors.
import { generateId, normalizeRule, type CategoryCondition, type CategoryRule, type FileCategory } from './settingsNormalize'

export const CATEGORY_TARGETS = [
  { value: 'extension', label: '扩展名' },
  { value: 'file_name', label: '文件名' },
  { value: 'domain', label: '域名' },
  { value: 'url_path', label: 'URL 路径' },
  { value: 'url', label: '完整 URL' },
  { value: 'final_url', label: '最终 URL' },
] as const

export const MATCH_OPERATOR_OPTIONS = [
  { value: 'equals', label: '等于' },
  { value: 'contains', label: '包含' },
  { value: 'domain_suffix', label: '域名后缀' },
  { value: 'wildcard', label: '通配符' },
  { value: 'regex', label: '正则' },
] as const

const words = (s: string) => s.split(' ')

function condition(target: string, operator: string, value: string): CategoryCondition {
  return { target, operator, value, case_sensitive: false }
}

function extensionRule(id: string, name: string, extensions: string): CategoryRule {
  return { id, name, enabled: true, condition_mode: 'any', conditions: words(extensions).map((e) => condition('extension', 'equals', e)) }
}

function category(id: string, name: string, rules: CategoryRule[], enabled = true): FileCategory {
  return { id, name, enabled, save_path: '', rules }
}

function demoRule(op: string, idTail: string, label: string, value: string): CategoryRule {
  return { id: `rule-demo-url-${idTail}`, name: `完整 URL ${label}演示`, enabled: true, condition_mode: 'all', conditions: [condition('url', op, value)] }
}

export function builtinCategories(): FileCategory[] {
  return [
    category('compressed', '压缩文件', [
      extensionRule('compressed-extensions', '常见压缩格式',
        'zip zipx 7z rar tar tgz tbz tbz2 txz tlz gz gzip bz2 bzip2 xz z zst lz lzma lzo br cab arj lzh lha ace arc pea wim swm esd iso udf img cpio xar sit sitx hqx sea pak'),
      { id: 'compressed-split-wildcards', name: '常见分卷压缩包', enabled: true, condition_mode: 'any',
        conditions: ['*.7z.*', '*.zip.*', '*.rar.*', '*.tar.*'].map((p) => condition('file_name', 'wildcard', p)) },
      { id: 'compressed-split-numbered', name: 'RAR/ZIP 编号分卷', enabled: true, condition_mode: 'all',
        conditions: [condition('file_name', 'regex', String.raw`^.+\.(r|z)\d{2}$`)] },
    ]),
    category('programs', '程序', [extensionRule('programs-extensions', '安装包与应用',
      'exe msi msp msu appx appxbundle msix msixbundle appxupload msixupload dmg pkg mpkg deb rpm run bin appimage flatpak snap apk xapk apks apkm aab ipa jar war ear bat cmd ps1 psm1 vbs vbe js jse wsf sh bash zsh fish command')]),
    category('documents', '文档', [extensionRule('documents-extensions', '常见文档格式',
      'pdf xps oxps doc docx docm dot dotx dotm xls xlsx xlsm xlsb xlt xltx xltm xlam csv tsv ppt pptx pptm pot potx potm pps ppsx ppsm odt ott ods ots odp otp rtf txt text md markdown epub mobi azw azw3 fb2 djvu djv chm pages numbers key tex latex bib json xml yaml yml html htm mhtml mht log ini cfg conf nfo')]),
    category('music', '音乐', [extensionRule('music-extensions', '常见音频格式',
      'mp3 flac wav wave m4a aac ogg oga opus wma alac aiff aif aifc ape mka mid midi amr ac3 dts m3u m3u8 pls cue cda ra ram au snd caf voc')]),
    category('video', '视频', [extensionRule('video-extensions', '常见视频格式',
      'mp4 m4v mkv webm avi mov qt wmv flv f4v mpg mpeg mpe m2v mpv ts m2ts mts 3gp 3g2 ogv rm rmvb vob asf divx xvid hevc h265 h264 avchd swf mxf')]),
    category('images', '图片', [extensionRule('images-extensions', '常见图片格式',
      'jpg jpeg jpe jfif pjpeg pjp png apng gif webp bmp dib svg svgz heic heif avif tif tiff ico icns raw dng cr2 cr3 nef nrw arw srf sr2 raf orf rw2 pef srw kdc dcr mrw x3f psd psb ai eps ps jxl jp2 j2k jpf jpm mj2 tga targa dds exr hdr pic pict pct wmf emf')]),
    category('rule-demo', '分类规则演示', [
      demoRule('equals', 'equals', '等于', 'https://downloads.example.com/files/demo.zip'),
      demoRule('contains', 'contains', '包含', 'downloads.example.com/files'),
      demoRule('domain_suffix', 'domain-suffix', '域名后缀', 'example.com'),
      demoRule('wildcard', 'wildcard', '通配符', 'https://*.example.com/files/*.zip'),
      demoRule('regex', 'regex', '正则', String.raw`^https://downloads\.example\.com/files/[^/]+\.zip$`),
    ], false),
  ]
}

// ---- editors ----

export function newCondition(): CategoryCondition {
  return condition('extension', 'equals', '')
}

export function newRule(): CategoryRule {
  return { id: generateId('rule'), name: '新规则', enabled: true, condition_mode: 'all', conditions: [newCondition()] }
}

export function newCategory(): FileCategory {
  return { id: generateId('cat'), name: '', enabled: true, save_path: '', rules: [newRule()] }
}

/** The rule as saved (name and values trimmed, empty conditions dropped), or the warning that refuses it. */
export function finishRule(draft: CategoryRule): { rule: CategoryRule } | { problem: string } {
  const name = draft.name.trim()
  const conditions = draft.conditions
    .map((c) => ({ ...c, value: String(c.value ?? '').trim() }))
    .filter((c) => c.value !== '')
  if (!name) return { problem: '请输入规则名称' }
  if (conditions.length === 0) return { problem: '规则至少需要一个有效条件' }
  return { rule: normalizeRule({ ...draft, name, conditions }) }
}

/** Replaces the item with the same id, else appends it. */
export function upsertById<T extends { id: string }>(list: T[], item: T): T[] {
  const i = list.findIndex((x) => x.id === item.id)
  if (i < 0) return [...list, item]
  const out = [...list]
  out[i] = item
  return out
}

export function finishCategory(draft: FileCategory, ruleEditorOpen: boolean): { category: FileCategory } | { problem: string } {
  if (ruleEditorOpen) return { problem: '分类规则未保存，请先保存或取消' }
  const name = draft.name.trim()
  if (!name) return { problem: '请输入分类名称' }
  if (draft.rules.length === 0) return { problem: '分类至少需要一条规则' }
  return { category: { ...draft, name, save_path: draft.save_path.trim(), rules: draft.rules.map(normalizeRule) } }
}

/** Swaps the item at `i` with its neighbour `i + step` (order decides which category wins). */
export function swapNeighbours<T>(list: T[], i: number, step: -1 | 1): T[] {
  const j = i + step
  if (i < 0 || j < 0 || i >= list.length || j >= list.length) return list
  const out = [...list]
  ;[out[i], out[j]] = [out[j]!, out[i]!]
  return out
}
