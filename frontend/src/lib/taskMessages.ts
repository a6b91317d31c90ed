// Backend failures as the new-task dialog reports them: one cleaned line per
// failure, cut in the middle when long, and a batch report that groups the
// failed lines by message.

function toText(v: unknown): string {
  if (typeof v === 'string') return v
  if (v instanceof Error) return v.message
  if (v === null || v === undefined) return ''
  if (typeof v === 'object') {
    try {
      return JSON.stringify(v)
    } catch {
      return String(v)
    }
  }
  return String(v)
}

function fromJSON(text: string): unknown {
  const body = text.replace(/^error:\s*/i, '')
  if (!body.startsWith('{')) return undefined
  try {
    const parsed: unknown = JSON.parse(body)
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : undefined
  } catch {
    return undefined
  }
}

function nonEmpty(v: unknown): string {
  return typeof v === 'string' && v.trim() !== '' ? v : ''
}

/** A failure as one line of text: JSON unwrapped, prefixes dropped, blanks collapsed; "未知错误" when empty. */
export function cleanMessage(err: unknown, depth = 0): string {
  const text = toText(err).trim()
  if (text === '') return '未知错误'
  const record = depth < 4 ? (fromJSON(text) as Record<string, unknown> | undefined) : undefined
  if (record) {
    const cause = record.cause && typeof record.cause === 'object' ? (record.cause as Record<string, unknown>) : null
    const inner = nonEmpty(record.message) || nonEmpty(record.error) || nonEmpty(cause?.message) || nonEmpty(record.kind)
    if (inner) return cleanMessage(inner, depth + 1)
  }
  const cleaned = text.replace(/^error:\s*/i, '').replace(/^服务器返回状态:\s*/, '').replace(/\s+/g, ' ').trim()
  return cleaned === '' ? '未知错误' : cleaned
}

/** The raw text of a failure, for the copy text's "原始错误：" line. */
export function rawMessage(err: unknown): string {
  return toText(err).trim()
}

/** At most n characters: the head, "…", the tail. */
export function cutMiddle(text: string, n: number): string {
  const chars = Array.from(text)
  if (chars.length <= n) return text
  const head = Math.ceil((n - 1) / 2)
  const tail = Math.floor((n - 1) / 2)
  return chars.slice(0, head).join('') + '…' + (tail > 0 ? chars.slice(chars.length - tail).join('') : '')
}

export interface LineFailure {
  /** 1-based line number among the listed URLs. */
  line: number
  url: string
  error: unknown
}

export interface BatchReport {
  title: string
  detail: string
  copyText: string
}

const MAX_GROUPS = 5
const MAX_LINES = 6

/** The error toast of a batch whose probes failed; `heading` is "未添加任何任务" or "未开始任何任务". */
export function batchReport(failures: readonly LineFailure[], heading: string): BatchReport {
  const groups = new Map<string, number[]>()
  for (const f of failures) {
    const msg = cleanMessage(f.error)
    const lines = groups.get(msg) ?? []
    lines.push(f.line)
    groups.set(msg, lines)
  }
  const title = `${failures.length} 个链接验证失败`
  const detail = [heading]
  let shown = 0
  for (const [msg, lines] of groups) {
    if (shown++ >= MAX_GROUPS) break
    const first = lines.slice(0, MAX_LINES).join('、')
    const which = lines.length > MAX_LINES ? `第 ${first} 等 ${lines.length} 行` : `第 ${first} 行`
    detail.push(`${cutMiddle(msg, 72)}：${which}`)
  }
  if (groups.size > MAX_GROUPS) detail.push(`另有 ${groups.size - MAX_GROUPS} 种错误，点击复制查看完整详情`)
  const blocks = failures.map((f) => {
    const cleaned = cleanMessage(f.error)
    const raw = rawMessage(f.error)
    const block = [`第 ${f.line} 行`, `链接：${f.url}`, `原因：${cleaned}`]
    if (raw !== cleaned) block.push(`原始错误：${raw}`)
    return block.join('\n')
  })
  return { title, detail: detail.join('\n'), copyText: `${title}\n${heading}\n\n${blocks.join('\n\n')}` }
}

/** The error toast of a failed create or start: the cleaned message cut to 120, and its copy text. */
export function failureToast(title: string, err: unknown): { detail: string; copyText: string } {
  const cleaned = cleanMessage(err)
  const raw = rawMessage(err)
  const lines = [title, `原因：${cleaned}`]
  if (raw !== cleaned) lines.push(`原始错误：${raw}`)
  return { detail: cutMiddle(cleaned, 120), copyText: lines.join('\n') }
}
