// Task sources found in the clipboard or in a drop: HTTP/HTTPS/FTP URLs,
// magnet links and .torrent paths.

const URL_TO_BLANK = /\b(?:https?|ftp):\/\/\S+/gi
const URL_IN_DROP = /\b(?:https?|ftp):\/\/[^\s<>"']+/gi
const MAGNET_IN_DROP = /magnet:\?[^\s<>"']+/i

/** Every http, https or ftp URL in the text (each to the next blank), one per line. */
export function extractURLs(text: string): string {
  return (text.match(URL_TO_BLANK) ?? []).join('\n')
}

export function isAbsolutePath(p: string): boolean {
  return /^(?:\/|\\|[A-Za-z]:[\\/])/.test(p)
}

export type BTSource =
  | { type: 'magnet'; magnet: string }
  | { type: 'torrent'; path: string; absolute: boolean }

/** A BitTorrent source in clipboard text: a magnet link or a ".torrent" name or path. */
export function recognizeBTSource(text: string): BTSource | null {
  const trimmed = text.trim()
  if (trimmed.toLowerCase().startsWith('magnet:?')) {
    return { type: 'magnet', magnet: trimmed.split(/\s/, 1)[0] ?? trimmed }
  }
  let unquoted = trimmed
  const m = /^(["'])([\s\S]*)\1$/.exec(trimmed)
  if (m) unquoted = m[2] ?? ''
  if (unquoted.toLowerCase().endsWith('.torrent')) {
    return { type: 'torrent', path: unquoted, absolute: isAbsolutePath(unquoted) }
  }
  return null
}

export type DropSource = { kind: 'magnet'; value: string } | { kind: 'urls'; value: string }

/** The text of a drop: the lines of text/uri-list (no comments) and the plain text. */
export function droppedText(uriList: string, plain: string): string {
  const lines = uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'))
  const text = plain.trim()
  return [...lines, ...(text ? [text] : [])].join('\n')
}

/** The first magnet link wins; otherwise every URL once; otherwise none. */
export function parseDropSource(text: string): DropSource | null {
  const magnet = MAGNET_IN_DROP.exec(text)
  if (magnet) return { kind: 'magnet', value: magnet[0] }
  const urls = [...new Set(text.match(URL_IN_DROP) ?? [])]
  return urls.length > 0 ? { kind: 'urls', value: urls.join('\n') } : null
}

/** Whether a drag carries something the window accepts. */
export function acceptsDragTypes(types: readonly string[]): boolean {
  return types.includes('Files') || types.includes('text/plain') || types.includes('text/uri-list')
}
