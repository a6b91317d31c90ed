// Links of three download tools' schemes turned back into the plain URLs
// they wrap: thunder:// ("AA" … "ZZ"), flashget:// ("[FLASHGET]" … "[FLASHGET]",
// parameters after "&" ignored) and qqdl:// (the whole text), each Base64 of
// GBK text. Only HTTP, HTTPS and FTP results are kept.

const PLAIN_URL = /^(?:https?|ftp):\/\//i

export function isPlainURL(line: string): boolean {
  return PLAIN_URL.test(line)
}

let gbk: TextDecoder | null = null

/** Standard Base64 (padded or not) read as GBK text; null when it is not Base64. */
export function decodeBase64GBK(b64: string): string | null {
  const clean = b64.trim()
  if (clean === '' || !/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) return null
  let binary: string
  try {
    binary = atob(clean)
  } catch {
    return null
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  gbk ??= new TextDecoder('gbk')
  return gbk.decode(bytes)
}

function between(text: string, head: string, tail: string): string | null {
  if (text.length < head.length + tail.length || !text.startsWith(head) || !text.endsWith(tail)) return null
  return text.slice(head.length, text.length - tail.length)
}

/**
 * The link a wrapped line stands for: the unwrapped text when the line has
 * one of the three schemes (null when it fails to decode or lacks its
 * markers), or undefined when the line is not wrapped at all.
 */
export function unwrapLink(line: string): string | null | undefined {
  const m = /^(thunder|flashget|qqdl):\/\//i.exec(line)
  if (!m) return undefined
  const scheme = m[1]!.toLowerCase()
  const rest = line.slice(m[0].length)
  if (scheme === 'thunder') {
    const text = decodeBase64GBK(rest)
    return text === null ? null : between(text, 'AA', 'ZZ')
  }
  if (scheme === 'flashget') {
    const amp = rest.indexOf('&')
    const text = decodeBase64GBK(amp >= 0 ? rest.slice(0, amp) : rest)
    return text === null ? null : between(text, '[FLASHGET]', '[FLASHGET]')
  }
  return decodeBase64GBK(rest)
}

export interface UnwrapResult {
  /** The rewritten text; the input itself when no line was wrapped. */
  text: string
  changed: boolean
  /** Wrapped lines dropped: undecodable, without markers, or not HTTP/HTTPS/FTP. */
  removed: number
}

/** Unwraps every wrapped line of a URL text (lines trimmed, joined by "\n" when rewritten). */
export function unwrapText(text: string): UnwrapResult {
  const lines = text.split(/\r?\n/)
  let changed = false
  let removed = 0
  const out: string[] = []
  for (const raw of lines) {
    const line = raw.trim()
    const link = unwrapLink(line)
    if (link === undefined) {
      out.push(raw)
      continue
    }
    changed = true
    if (link !== null && isPlainURL(link)) out.push(link)
    else removed++
  }
  return changed ? { text: out.join('\n'), changed, removed } : { text, changed, removed }
}

/** The URLs of a URL text: trimmed lines that begin with http://, https:// or ftp://. */
export function listedURLs(text: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter(isPlainURL)
}

/** Whether pasted text is a magnet link (the BitTorrent dialog takes those). */
export function isMagnetPaste(text: string): boolean {
  return /^\s*magnet:\?/i.test(text)
}
