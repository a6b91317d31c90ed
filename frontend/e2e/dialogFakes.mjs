// Extra answers of the in-page fake backend for the details and BitTorrent
// dialogs: task details with peers, trackers and pieces, full BitTorrent
// records with files, and previews for inspections. Installed after
// installFakeBridge, it answers its own methods and passes the rest on.

/** Runs inside the page; must not reference anything outside itself. */
export function installDialogFakes(config) {
  const MB = 1048576
  const fake = window.__fake
  // Chunks for the first tasks, so the chunk views have something to show.
  for (const t of fake.tasks.slice(0, 8)) {
    const n = 8
    const part = Math.floor(t.total_size / n)
    t.chunks = Array.from({ length: n }, (_, i) => {
      const status = t.status === 'completed' ? 'completed' : i < 3 ? 'completed' : i < 6 ? 'downloading' : 'pending'
      const total = i === n - 1 ? t.total_size - part * i : part
      return {
        id: i, start: part * i, end: part * i + total - 1, status, worker_id: i % 4, resolved_ip: i % 2 ? '203.0.113.7' : '2001:db8::7',
        total_bytes: total, downloaded_bytes: status === 'completed' ? total : status === 'downloading' ? Math.floor(total * (0.2 + i / 10)) : 0,
      }
    })
  }
  const dirs = ['Season 1', 'Season 2', 'Extras/Behind the scenes', 'Subtitles']
  const files = (count) => Array.from({ length: count }, (_, i) => {
    const dir = dirs[i % dirs.length]
    const ext = dir === 'Subtitles' ? 'srt' : i % 7 === 0 ? 'nfo' : 'mkv'
    return { index: i, source_path: `${dir}/Episode ${String(i + 1).padStart(3, '0')}.${ext}`, relative_path: `${dir}/Episode ${String(i + 1).padStart(3, '0')}.${ext}`,
      size: ext === 'mkv' ? (700 + (i * 37) % 900) * MB : ext === 'nfo' ? 512 : 40 * 1024, completed: 0, priority: i % 11 === 0 ? 'high' : 'normal', padding: false }
  })
  const hash = 'c9e15763f722f23e98a29decdfae341b98d53056'
  const metadata = (count) => ({
    name: 'Big Buck Bunny Collection', info_hash_v1: hash, info_hash_v2: '', torrent_size: files(count).reduce((s, f) => s + f.size, 0),
    piece_length: 4 * MB, piece_count: 12000, multi_file: true, files: files(count), trackers: ['udp://tracker.example:6969/announce', 'http://tracker.example/announce'],
    private: false, source_type: 'torrent',
  })
  const full = (id) => {
    const base = fake.bt.find((t) => t.id === id) ?? fake.bt[0]
    return { ...base, info_hash_v1: hash, files: files(40), multi_file: true, trackers: ['udp://tracker.example:6969/announce', 'http://tracker.example/announce'],
      content_root: '/home/user/Downloads/Big Buck Bunny Collection', sequential: false,
      seed_policy: { enabled: true, max_ratio: 2, max_duration_seconds: 86400, seeded_seconds: 7380, started_at: new Date(Date.now() - 7380e3).toISOString() } }
  }
  const now = Date.now()
  const peers = Array.from({ length: 9 }, (_, i) => ({
    address: i === 0 ? '[fe80::1%eth0]:6881' : `198.51.100.${10 + i}:${51413 + i}`, client: i === 1 ? '<img src=x onerror=alert(1)>' : i === 2 ? '' : ['qBittorrent 4.6.2', 'Transmission 4.0.5', 'libtorrent 2.0.8'][i % 3],
    source: ['Tr', 'Hg', 'X', 'I', 'M', 'C', 'Q', '', 'Tr'][i], network: i % 3 ? 'tcp' : 'utp', state: ['receiving', 'requesting', 'uploading', 'choked', 'idle', 'receiving', 'x', 'receiving', 'idle'][i],
    download_speed: i < 5 ? (9 - i) * 120 * 1024 : 0, upload_speed: i % 2 ? 24 * 1024 : 0, downloaded: (i + 1) * 37 * MB, uploaded: i * 3 * MB,
    remote_piece_count: i === 7 ? 0 : Math.min(12000, i * 1700), remote_progress_known: i !== 7, seeder: i === 4 || i === 8, peer_choking: i === 3, peer_interested: true,
    pending_requests: i * 2, connected_seconds: 30 + i * 913, last_useful_ago_seconds: i === 6 ? -1 : i * 3,
  }))
  const details = (offset, limit) => ({
    task_id: 'x', active: true, unavailable_reason: '', peers, piece_count: 12000, completed_piece_count: 7421,
    recent_disconnects: [{ client: 'Deluge 2.1.1', disconnected_at: new Date(now - 95e3).toISOString(), disconnect_reason: 'peer sent a bad piece' }, { client: '', disconnected_at: '', disconnect_reason: '' }],
    trackers: [
      { url: 'udp://tracker.example:6969/announce', source: 'torrent', status: 'success', seeders: 1523, leechers: 87, peers_returned: 50, last_response_at: new Date(now - 42e3).toISOString(), next_announce_at: new Date(now + 1500e3).toISOString() },
      { url: 'udp://tracker.example:6969/announce', source: 'global', status: 'success' },
      { url: 'http://tracker.example/announce', source: 'torrent', status: 'error', message: '<img src=x onerror=alert(1)>', last_response_at: new Date(now - 3 * 3600e3).toISOString() },
      { url: 'wss://tracker.example/ws', source: 'global', status: 'announcing' },
    ],
    web_seed_urls: ['https://mirror.example.org/bbb/'], web_seed_downloaded: 420 * MB, web_seed_download_speed: 1.2 * MB,
    pieces: Array.from({ length: Math.max(0, Math.min(limit, 12000 - offset)) }, (_, i) => {
      const index = offset + i
      const r = (index * 2654435761) % 100
      return { index, status: index < 7000 ? 'complete' : r < 10 ? 'partial' : r < 13 ? 'checking' : r < 15 ? 'missing_hash' : 'pending', priority: r < 20 ? 'high' : 'normal' }
    }),
  })
  const answers = {
    BTGetTask: (id) => full(id),
    BTGetTaskDetails: (id, offset, limit) => details(offset, limit),
    BTInspectTorrentFile: () => ({ token: 'tok-file', metadata: metadata(config.previewFiles ?? 2000) }),
    BTStartMagnetInspection: () => 'op-1',
    BTWaitMagnetInspection: () => ({ token: 'tok-magnet', metadata: { ...metadata(config.previewFiles ?? 2000), source_type: 'magnet' } }),
    BTCancelMagnetInspection: () => null,
    BTRemoveMetadataPreview: () => null,
    SelectTorrentFile: () => '/home/user/Downloads/big-buck-bunny.torrent',
    SelectDirectory: () => '/home/user/Downloads',
    ComputeFileChecksum: (id, algo) => (algo === 'md5' ? '9e107d9d372bb6826bd81d3542a419d6' : 'd7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592'),
    GetWhatslinkScreenshots: () => [],
  }
  const handler = window.webkit.messageHandlers.qorv
  const pass = handler.postMessage.bind(handler)
  const recv = (msg) => window.__qorv?.recv(JSON.stringify(msg))
  handler.postMessage = (text) => {
    const msg = JSON.parse(text)
    const name = msg.t === 'call' ? fake.methodOf(msg) : ''
    const fn = answers[name]
    if (!fn) return pass(text)
    fake.sent.push(msg)
    setTimeout(() => recv({ t: 'ret', id: msg.id, ok: true, v: fn(...(msg.a ?? [])) ?? null }), 0)
  }
}
