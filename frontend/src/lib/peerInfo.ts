// How the details dialog reads a peer: the IP a ban applies to, the source
// and state labels, the declared progress and the duration texts.

/**
 * The IP of a peer address: the inside of "[...]" (with or without a port),
 * the host of "host:port" when the host has a dot, else the whole text; a
 * zone after "%" is cut, and the result lower-cased.
 */
export function peerIP(address: string | null | undefined): string {
  const s = String(address ?? '').trim()
  let ip = s
  const bracketed = /^\[([^\]]*)\](?::\d*)?$/.exec(s)
  if (bracketed) {
    ip = bracketed[1] ?? ''
  } else {
    const hostPort = /^([^:]+):\d+$/.exec(s)
    if (hostPort && hostPort[1]!.includes('.')) ip = hostPort[1]!
  }
  const zone = ip.indexOf('%')
  if (zone >= 0) ip = ip.slice(0, zone)
  return ip.trim().toLowerCase()
}

const SOURCES: Record<string, string> = { C: '打洞', Tr: 'Tracker', I: '入站', Hg: 'DHT', Ha: 'DHT', X: 'PEX', M: '直连' }

export function peerSourceLabel(code: string | null | undefined): string {
  if (!code) return '未知'
  return SOURCES[code] ?? code
}

const STATES: Record<string, string> = {
  receiving: '接收中', requesting: '请求中', uploading: '上传中', choked: '被 Choke', idle: '空闲', disconnected: '已断开',
}

export function peerStateLabel(state: string | null | undefined): string {
  return STATES[state ?? ''] ?? '未知'
}

export interface PeerLike {
  remote_piece_count?: number
  remote_progress_known?: boolean
  seeder?: boolean
}

export interface PeerProgress {
  known: boolean
  /** 0..100 */
  percent: number
  text: string
  pieces: number
}

export function peerProgress(peer: PeerLike, pieceCount: number): PeerProgress {
  const remote = Math.max(0, Number(peer.remote_piece_count) || 0)
  const known = pieceCount > 0 && (peer.remote_progress_known === true || peer.seeder === true || remote > 0)
  if (!known) return { known: false, percent: 0, text: '未知', pieces: 0 }
  const pieces = Math.min(remote, pieceCount)
  const percent = (pieces / pieceCount) * 100
  return { known: true, percent, pieces, text: pieces >= pieceCount ? '100%' : `${percent.toFixed(1)}%` }
}

/** "0 秒", "42 秒", "5 分钟", "2 小时 3 分钟", "1 天 4 小时". */
export function formatDuration(totalSeconds: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number(totalSeconds) || 0))
  const days = Math.floor(s / 86400)
  const hours = Math.floor((s % 86400) / 3600)
  const minutes = Math.floor((s % 3600) / 60)
  if (days > 0) return `${days} 天 ${hours} 小时`
  if (hours > 0) return `${hours} 小时 ${minutes} 分钟`
  if (minutes > 0) return `${minutes} 分钟`
  return `${s} 秒`
}
