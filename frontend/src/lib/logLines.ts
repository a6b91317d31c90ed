// The log drawer's entries: "app_log" lines with the logger's leading date
// removed, stamped with their local arrival time, coloured by a type read
// from the text, and capped (past 500 entries, the oldest 100 go).

export type LogType = 'error' | 'warn' | 'success' | 'info'

export interface LogEntry {
  id: number
  time: string
  content: string
  type: LogType
}

export const MAX_LOG_ENTRIES = 500
export const LOG_DROP_COUNT = 100

const LEADING_DATE = /^\d{4}[-/]\d{2}[-/]\d{2}[ \t]+(?:\d{2}:\d{2}:\d{2}(?:\.\d+)?[ \t]*)?/

export function stripLeadingDate(line: string): string {
  return line.replace(LEADING_DATE, '')
}

export function logType(text: string): LogType {
  if (text.includes('ERROR') || text.includes('失败') || text.includes('error')) return 'error'
  if (text.includes('WARN') || text.includes('警告')) return 'warn'
  if (text.includes('SUCCESS') || text.includes('成功')) return 'success'
  return 'info'
}

export function formatLogTime(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function makeLogEntry(line: unknown, now: Date = new Date(), random: () => number = Math.random): LogEntry {
  const content = stripLeadingDate(typeof line === 'string' ? line : String(line ?? ''))
  return { id: now.getTime() + random(), time: formatLogTime(now), content, type: logType(content) }
}

/** Appends in place; over the cap the oldest 100 are dropped. */
export function appendLogEntry(list: LogEntry[], entry: LogEntry): void {
  list.push(entry)
  if (list.length > MAX_LOG_ENTRIES) list.splice(0, LOG_DROP_COUNT)
}

export function logCopyText(list: readonly LogEntry[]): string {
  return list.map((e) => `[${e.time}] ${e.content}`).join('\n')
}
