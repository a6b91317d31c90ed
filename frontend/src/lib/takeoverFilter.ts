// The browser-download takeover filter in the settings dialog: the default
// rules and their insertion at the top, the checks at save time, new rules,
// value placeholders and the stored collapse state of the two lists.
//
// The regular-expression check here is only a first look: the backend
// compiles every pattern with its own engine (RE2) when the settings are
// saved, and its verdict (shown as the save's error) is the one that
// counts. So the page refuses a pattern only when neither the browser's
// syntax nor the RE2-only forms common in such rules can read it.
import { generateId, normalizeTakeoverFilter, type TakeoverFilter, type TakeoverListName, type TakeoverRule } from './settingsNormalize'

export const LIST_LABELS: Record<TakeoverListName, string> = { whitelist: '白名单', blacklist: '黑名单' }

export const TAKEOVER_TARGET_OPTIONS = [
  { value: 'extension', label: '文件后缀' },
  { value: 'file_name', label: '文件名' },
  { value: 'domain', label: '域名' },
  { value: 'url_path', label: 'URL 路径' },
  { value: 'url', label: '完整 URL' },
] as const

export const EXAMPLE_DOMAIN = 'downloads.example.com'

interface DefaultRule { name: string; target: string; operator: string; value: string }

const DEFAULT_WHITELIST: readonly DefaultRule[] = [
  { name: '常见安装文件', target: 'extension', operator: 'equals', value: 'exe,msi,msp,msu,appx,appxbundle,msix,msixbundle,dmg,pkg,mpkg,deb,rpm,appimage,run,bin,apk,xapk,apks,apkm,aab,ipa,snap,flatpak' },
  { name: '常见压缩格式', target: 'extension', operator: 'equals', value: 'zip,zipx,7z,rar,tar,tgz,tbz,tbz2,txz,tlz,gz,gzip,bz2,bzip2,xz,z,zst,lz,lzma,lzo,br,cab,arj,lzh,lha,ace,arc,pea,wim,swm,esd,iso,img' },
  { name: 'ZIP/7Z 数字分卷', target: 'file_name', operator: 'regex', value: String.raw`^.+\.(zip|7z)\.\d{3}$` },
  { name: 'RAR part 分卷', target: 'file_name', operator: 'regex', value: String.raw`^.+\.part\d+\.rar$` },
  { name: 'RAR/ZIP 旧式编号分卷', target: 'file_name', operator: 'regex', value: String.raw`^.+\.(r|z)\d{2}$` },
]

const DEFAULT_BLACKLIST: readonly DefaultRule[] = [
  { name: '常见图片格式', target: 'extension', operator: 'equals', value: 'jpg,jpeg,jpe,png,gif,webp,avif,svg,svgz,bmp,dib,tif,tiff,ico,cur,heic,heif' },
  { name: '相机 RAW 与设计源图', target: 'extension', operator: 'equals', value: 'raw,arw,cr2,cr3,nef,nrw,orf,rw2,raf,dng,psd,psb,ai,eps' },
  { name: '文本与日志小文件', target: 'extension', operator: 'equals', value: 'txt,text,md,markdown,log,nfo,rtf,srt,vtt' },
  { name: '表格与轻量数据文件', target: 'extension', operator: 'equals', value: 'csv,tsv,json,jsonl,xml,yml,yaml,toml' },
  { name: '网页脚本与配置小文件', target: 'extension', operator: 'equals', value: 'ini,cfg,conf,properties,css,scss,less,html,htm,js,mjs,ts,tsx,jsx,map' },
]

function materialise(rules: readonly DefaultRule[]): TakeoverRule[] {
  return rules.map((r) => ({ ...r, id: generateId('takeover-rule-default'), enabled: true, case_sensitive: false }))
}

/** Normalises the filter, switches both lists on and puts the default rules before the existing ones. */
export function insertDefaultRules(raw: unknown): TakeoverFilter {
  const f = normalizeTakeoverFilter(raw)
  return {
    ...f,
    whitelist_enabled: true,
    blacklist_enabled: true,
    whitelist: [...materialise(DEFAULT_WHITELIST), ...f.whitelist],
    blacklist: [...materialise(DEFAULT_BLACKLIST), ...f.blacklist],
  }
}

export function newTakeoverRule(list: TakeoverListName): TakeoverRule {
  const base = { id: generateId('takeover-rule'), enabled: true, case_sensitive: false }
  return list === 'whitelist'
    ? { ...base, name: '允许接管 ZIP 文件', target: 'extension', operator: 'equals', value: 'zip' }
    : { ...base, name: '不接管示例域名', target: 'domain', operator: 'domain_suffix', value: 'example.com' }
}

export function valuePlaceholder(target: string, operator: string): string {
  if (target === 'extension') return 'zip,7z'
  if (target === 'domain') return 'example.com,下载.example'
  if (target === 'file_name' && operator === 'wildcard') return '*.iso,*.zip'
  if (operator === 'regex') return String.raw`^https://downloads\.example\.com/.+\.zip$`
  if (target === 'url_path') return '/releases/*.zip'
  return '/download/'
}

export function valueItems(value: string): string[] {
  return value.split(',').map((v) => v.trim()).filter((v) => v !== '')
}

// RE2 syntax that the browser's engine does not read, rewritten to an
// equivalent the browser can check: leading flag groups such as "(?i)",
// named groups "(?P<name>", and the anchors \A and \z.
function browserForm(pattern: string): string {
  return pattern
    .replace(/^\(\?[imsU]+\)/, '')
    .replace(/\(\?P</g, '(?<')
    .replace(/\\A/g, '^')
    .replace(/\\z/g, '$')
}

export function plausibleRegex(pattern: string): boolean {
  for (const [p, flags] of [[pattern, ''], [browserForm(pattern), ''], [browserForm(pattern), 'u']] as const) {
    try {
      new RegExp(p, flags)
      return true
    } catch {
      // next form
    }
  }
  return false
}

/**
 * Checks the whitelist, then the blacklist, trimming names and values in
 * place; the first problem's text, or null when every rule passes.
 */
export function validateTakeoverFilter(f: TakeoverFilter): string | null {
  for (const list of ['whitelist', 'blacklist'] as const) {
    const label = LIST_LABELS[list]
    for (const rule of f[list]) {
      rule.name = String(rule.name ?? '').trim()
      rule.value = String(rule.value ?? '').trim()
      if (!rule.name) return `${label}中存在名称为空的规则`
      const items = valueItems(rule.value)
      if (items.length === 0) return `${label}规则「${rule.name}」的匹配值不能为空`
      if (rule.operator === 'domain_suffix' && rule.target !== 'domain') return `${label}规则「${rule.name}」的域名后缀匹配只能用于域名目标`
      if (rule.operator === 'regex' && items.some((i) => !plausibleRegex(i))) return `${label}规则「${rule.name}」的正则表达式无效`
    }
  }
  return null
}

/** The filter as saved: normalised, stamped with the current time. */
export function finishTakeoverFilter(f: TakeoverFilter, now: Date = new Date()): TakeoverFilter {
  return { ...normalizeTakeoverFilter(f), updated_at: now.toISOString() }
}

export function ruleSummary(rule: TakeoverRule): string {
  const target = TAKEOVER_TARGET_OPTIONS.find((t) => t.value === rule.target)?.label ?? rule.target
  const ops: Record<string, string> = { equals: '等于', contains: '包含', domain_suffix: '域名后缀', wildcard: '通配符', regex: '正则' }
  return `${target} / ${ops[rule.operator] ?? rule.operator} / ${valueItems(rule.value).join(', ')}`
}

// ---- collapsed lists ----

export const COLLAPSE_KEY = 'qorv_takeover_filter_list_collapsed_v1'
export type CollapseState = Record<TakeoverListName, boolean>

export function readCollapsed(storage: Pick<Storage, 'getItem'>): CollapseState {
  try {
    const v = JSON.parse(storage.getItem(COLLAPSE_KEY) ?? 'null') as unknown
    if (v && typeof v === 'object') {
      const o = v as Record<string, unknown>
      return { whitelist: o.whitelist === true, blacklist: o.blacklist === true }
    }
  } catch {
    // unreadable: both expanded
  }
  return { whitelist: false, blacklist: false }
}

export function writeCollapsed(storage: Pick<Storage, 'setItem'>, state: CollapseState): void {
  try {
    storage.setItem(COLLAPSE_KEY, JSON.stringify(state))
  } catch {
    // a full or blocked storage only forgets the state
  }
}
