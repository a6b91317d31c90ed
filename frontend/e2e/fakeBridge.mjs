// A fake backend inside the page, installed before any page script by
// page.addInitScript: it stands in for the desktop window's script-message
// handler (window.webkit.messageHandlers.qorv) and answers the page's calls
// from generated task lists, so that the page can be looked at and
// measured without the C++ backend. window.__fake lets a test push events
// and read what the page sent.

/** Runs inside the page; must not reference anything outside itself. */
export function installFakeBridge(config) {
  const fnv = (text) => {
    let h = 2166136261
    for (const b of new TextEncoder().encode(text)) {
      h ^= b
      h = Math.imul(h, 16777619) >>> 0
    }
    return h >>> 0
  }
  const byId = new Map()
  for (const name of config.methods) byId.set(fnv(`qorv.App.${name}`), name)
  const MB = 1048576
  const names = ['ubuntu-24.04.1-desktop-amd64.iso', 'debian-12.8.0-amd64-netinst.iso', 'Blender-4.3-linux-x64.tar.xz', 'archlinux-2024.12.01-x86_64.iso',
    'LibreOffice_24.8.3_Linux_x86-64_deb.tar.gz', 'node-v20.18.1-linux-x64.tar.xz', '季度财务报告-2024Q4.pdf', '产品演示视频-1080p.mp4',
    'dataset-imagenet-val.tar', 'firmware-v3.2.1.bin', '设计稿-首页改版.fig', 'postgresql-17.2.tar.bz2', 'gimp-2.10.38.tar.bz2', 'kernel-6.12.4.tar.xz']
  const statuses = ['downloading', 'downloading', 'downloading', 'paused', 'completed', 'completed', 'queued', 'failed']
  const now = Date.now()
  const tasks = []
  for (let i = 0; i < config.httpTasks; i++) {
    const status = config.allRunning ? 'downloading' : statuses[i % statuses.length]
    const total = ((i * 7919) % 4000 + 50) * MB
    const downloaded = status === 'completed' ? total : Math.floor(total * (((i * 37) % 97) / 100))
    const speed = status === 'downloading' ? ((i * 131) % 900 + 20) * 1024 * ((i % 3) + 1) : 0
    const name = names[i % names.length].replace(/(\.[^.]+)$/, i < names.length ? '$1' : `-${i}$1`)
    tasks.push({
      id: `17344000000${String(i).padStart(8, '0')}`, url: `https://mirror.example.org/pub/${name}`, path: '/home/user/Downloads', file_name: name,
      category_id: '', total_size: total, downloaded, status, speed,
      eta: speed > 0 ? Math.ceil((total - downloaded) / speed) * 1e9 : 0, progress: (downloaded / total) * 100,
      created_time: new Date(now - (config.httpTasks - i) * 60000).toISOString(), error_message: status === 'failed' ? '连接超时（错误信息：dial tcp 203.0.113.7:443: i/o timeout）' : '',
      file_missing: false, chunks: [], config: {}, thread_count: 8,
    })
  }
  const btStatuses = ['seeding', 'downloading', 'checking', 'paused', 'fetching_metadata', 'completed']
  const bt = []
  for (let i = 0; i < config.btTasks; i++) {
    const status = btStatuses[i % btStatuses.length]
    const size = ((i * 104729) % 30000 + 200) * MB
    const done = status === 'seeding' || status === 'completed' ? size : Math.floor(size * (((i * 53) % 90) / 100))
    bt.push({
      id: `bt${1000 + i}`, task_type: 'bt', source_type: i % 2 ? 'magnet' : 'torrent', discovery_mode: i % 5 === 0 ? 'pt' : 'bt', private: i % 5 === 0,
      magnet_uri: `magnet:?xt=urn:btih:${(i * 2654435761 >>> 0).toString(16).padStart(40, 'a')}`,
      name: i === 0 ? 'Big Buck Bunny 4K (2008) [60fps]' : `开源数据集合集 Vol.${i + 1}`, save_root: '/home/user/Downloads', content_root: '',
      selected_size: size, selected_completed: done, checking_progress: status === 'checking' ? 42 : 0,
      download_speed: status === 'downloading' ? 3.4 * MB : 0, upload_speed: status === 'seeding' ? 860 * 1024 : status === 'downloading' ? 120 * 1024 : 0,
      uploaded: done / 3, peer_count: 24, seed_count: 9, status, created_time: new Date(now - i * 3600000).toISOString(),
    })
  }
  const settings = {
    speed_limit: config.speedLimit ?? 0, max_concurrent_tasks: 5, ui_scale: 0,
    bt_settings: { enabled: true, max_active_tasks: 3, max_download_speed: 0, max_upload_speed: config.btUpload ?? 0, banned_peer_ips: [] },
  }
  const sent = []
  const answers = {
    GetTasks: () => tasks,
    BTGetTasks: () => bt,
    GetSettings: () => JSON.parse(JSON.stringify(settings)),
    SaveSettings: (s) => { Object.assign(settings, JSON.parse(JSON.stringify(s))) },
    SetGlobalSpeedLimit: (v) => { settings.speed_limit = v },
    SetMaxConcurrentTasks: (v) => { settings.max_concurrent_tasks = v },
    GetAppVersion: () => '1.0.4',
    CheckUpdate: () => (config.update ? { has_update: true, needs_notify: true, local_version: '1.0.4', remote_version: '1.1.0' } : { has_update: false, needs_notify: false }),
    ApplyWindowScale: () => null,
    GetAria2RPCStatus: () => true,
    GetExtensionAPIStatus: () => false,
  }
  const recv = (msg) => window.__qorv?.recv(JSON.stringify(msg))
  // The bound method a call names, by id or by qualified name.
  const methodOf = (msg) => (msg.b !== undefined ? byId.get(msg.b) : String(msg.n).replace(/^qorv\.App\./, ''))
  const fake = {
    sent, tasks, bt, settings, methodOf,
    // Tests answer further methods: window.__fake.answers.ProbeURL = (url) => ...
    answers,
    push(name, data) { recv({ t: 'ev', name, data }) },
    pushText(text) { window.__qorv?.recv(text) },
  }
  window.__fake = fake
  window.webkit = {
    messageHandlers: {
      qorv: {
        postMessage(text) {
          const msg = JSON.parse(text)
          sent.push(msg)
          if (msg.t !== 'call') return
          const name = methodOf(msg)
          const fn = answers[name]
          setTimeout(() => {
            try {
              const v = fn ? fn(...(msg.a ?? [])) : null
              recv({ t: 'ret', id: msg.id, ok: true, v: v === undefined ? null : v })
            } catch (e) {
              recv({ t: 'ret', id: msg.id, ok: false, err: { message: String(e?.message ?? e), cause: {} } })
            }
          }, 0)
        },
      },
    },
  }
}
