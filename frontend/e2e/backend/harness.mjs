// The end-to-end harness: the built page in headless Chromium, talking over
// the loopback test carrier to the real backend (`qorv --ui-test-bridge`),
// which talks to real local servers. Each test file in this folder is a
// CTest test of its own, frontend_e2e.<file> (node --test), with
// QORV_BINARY naming the program.
//
//   startBackend({ settings, debug, args })
//       Starts `qorv --ui-test-bridge=127.0.0.1:0` in a fresh folder with
//       its own HOME, XDG_CONFIG_HOME/XDG_DATA_HOME/XDG_CACHE_HOME/
//       XDG_RUNTIME_DIR, TMPDIR and working directory. `settings` is merged
//       over the test defaults (downloads into backend.dirs.downloads; the
//       aria2 JSON-RPC server on a free port with a token; tracker
//       subscriptions, DHT and port forwarding off; LSD, UPnP and NAT-PMP
//       are never on in this program). `debug: true` adds --debug.
//       Resolves to { url, origin, rpc: {port, token, url}, ext: {port,
//       token, url}, dirs, env (for a second launch beside it), output (the program's lines after the URL),
//       stop(), exited }. stop() sends SIGTERM and waits for the exit.
//       The URL line is the only output read before the log capture: it
//       carries the launch token in its fragment.
//   openPage(backend, { browser })
//       Opens the page in a new tab of `browser` (from launchBrowser()),
//       records every bridge message both ways and the console. Resolves
//       to a session { page, received, sent, console, waitForEvent(name,
//       predicate, timeoutMs), events(name), emit(name, data), close() }.
//       emit sends a page event on the page's socket, as the page would.
//       The page is the main window: closing it closes the window, which
//       ends the backend unless close_to_tray is on.
//   callBridge(session, method, ...args)
//       One call by name on the page's own socket (the carrier admits one
//       page only), answered to the harness and not to the page; gives the
//       value or throws the error's message. The Test.* builtins script
//       the test host: Test.PushDialogAnswer(path | null), Test.DropFiles,
//       Test.SecondLaunch(argv, cwd), Test.SetDisplays, Test.WindowOperations,
//       Test.OpenedURLs, Test.DialogRequests.
//   addUrlOverRpc(backend, url, options) / rpcCall(backend, method, params)
//       aria2 JSON-RPC client (the token is added); addUrlOverRpc gives the gid.
//   extensionRequest(backend, method, path, body)
//       browser-extension API client (bearer token); gives {status, json}.
//   serveFile({ size, bytesPerSecond, name })
//       A loopback HTTP file server with Range support, throttled to
//       bytesPerSecond when given. Resolves to { url, body, close() }.
//   seedTorrent(torrentPath, root, { peerPort, bytesPerSecond })
//       (torrents from local data: makeTorrent in torrents.mjs)
//       A libtorrent seeder on 127.0.0.1 for the data under root, which
//       dials 127.0.0.1:peerPort (the backend's BitTorrent port) while it
//       has no peer, so no tracker or DHT is needed. Its upload is held to
//       bytesPerSecond, loopback included. Resolves to { close() }.
//   withFailureArtifacts(name, session, fn)
//       Runs fn; when it throws, leaves <name>.png and <name>.console.txt
//       (console and the bridge messages) in QORV_E2E_ARTIFACTS (the build
//       folder's e2e-artifacts under CTest), then rethrows.
import { spawn } from 'node:child_process'
import { createServer } from 'node:http'
import { createServer as createNetServer } from 'node:net'
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import { dirname, join, resolve } from 'node:path'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'
import { launch } from '../harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const QORV_BINARY = process.env.QORV_BINARY ?? resolve(here, '../../../build/qorv')
export const ARTIFACTS = process.env.QORV_E2E_ARTIFACTS ?? resolve(here, '../../../build/e2e-artifacts')
const URL_LINE = /^(http:\/\/127\.0\.0\.1:(\d+))\/#[0-9a-f]{64}$/
const START_TIMEOUT_MS = 60_000
const STOP_TIMEOUT_MS = 60_000

export const launchBrowser = launch

export function freePort(ip = '127.0.0.1') {
  return new Promise((ok, fail) => {
    const s = createNetServer()
    s.on('error', fail)
    s.listen(0, ip, () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

function merge(base, over) {
  const out = { ...base }
  for (const [k, v] of Object.entries(over ?? {})) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && typeof base[k] === 'object' ? merge(base[k], v) : v
  }
  return out
}

export async function startBackend({ settings = {}, debug = false, args = [] } = {}) {
  const root = await mkdtemp(join(tmpdir(), 'qorv-e2e-'))
  const dirs = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    data: join(root, 'data'),
    cache: join(root, 'cache'),
    runtime: join(root, 'runtime'),
    tmp: join(root, 'tmp'),
    cwd: join(root, 'cwd'),
    downloads: join(root, 'downloads'),
  }
  for (const d of Object.values(dirs)) await mkdir(d, { recursive: true, mode: 0o700 })
  const rpc = { port: await freePort(), token: 'e2e-rpc-secret' }
  const ext = { port: await freePort(), token: 'e2e-ext-secret' }
  const defaults = {
    default_save_path: dirs.downloads,
    enable_file_categories: false,
    aria2_rpc_enabled: true,
    aria2_auto_start: true,
    aria2_rpc_listen_ip: '127.0.0.1',
    aria2_rpc_port: rpc.port,
    aria2_rpc_token: rpc.token,
    extension_api_enabled: false,
    extension_api_listen_ip: '127.0.0.1',
    extension_api_port: ext.port,
    extension_api_token: ext.token,
    bt_settings: { tracker_subscriptions_enabled: false, enable_dht: false, enable_port_forwarding: false },
  }
  const finalSettings = merge(defaults, settings)
  rpc.port = finalSettings.aria2_rpc_port
  rpc.token = finalSettings.aria2_rpc_token
  rpc.url = `http://127.0.0.1:${rpc.port}/jsonrpc`
  ext.port = finalSettings.extension_api_port
  ext.token = finalSettings.extension_api_token
  ext.url = `http://127.0.0.1:${ext.port}`
  await mkdir(join(dirs.config, 'Qorv'), { recursive: true, mode: 0o700 })
  await writeFile(join(dirs.config, 'Qorv', 'qorv_settings.json'), JSON.stringify(finalSettings, null, 2))

  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
  }
  const argv = ['--ui-test-bridge=127.0.0.1:0', ...(debug ? ['--debug'] : []), ...args]
  const child = spawn(QORV_BINARY, argv, { cwd: dirs.cwd, env, stdio: ['ignore', 'pipe', 'pipe'] })
  const output = []
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })))
  createInterface({ input: child.stderr }).on('line', (l) => output.push(l))
  const lines = createInterface({ input: child.stdout })
  const url = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no URL line within ${START_TIMEOUT_MS} ms:\n${output.join('\n')}`)), START_TIMEOUT_MS)
    let found = null
    lines.on('line', (l) => {
      if (!found && URL_LINE.test(l)) {
        found = l
        clearTimeout(timer)
        ok(l)
      } else {
        output.push(l)
      }
    })
    exited.then(({ code, signal }) => {
      clearTimeout(timer)
      if (!found) fail(new Error(`qorv ended (${code ?? signal}) before its URL line:\n${output.join('\n')}`))
    })
  })
  const origin = URL_LINE.exec(url)[1]
  let stopped = null
  return {
    url,
    origin,
    rpc,
    ext,
    dirs,
    env,
    output,
    exited,
    stop() {
      stopped ??= (async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS)
        const result = await exited
        clearTimeout(timer)
        await rm(root, { recursive: true, force: true })
        return result
      })()
      return stopped
    },
  }
}

export async function openPage(backend, { browser }) {
  const page = await browser.context.newPage()
  const received = []
  const sent = []
  const consoleLines = []
  const waiters = new Set()
  const settle = () => { for (const w of waiters) w() }
  const injected = new Map() // call id -> resolve, for callBridge
  let toServer = null
  const queued = []
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`))
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`))
  // The page's socket runs through the harness, which records both ways
  // and can add calls of its own on it (the carrier takes one page only).
  await page.routeWebSocket(/\/bridge$/, (ws) => {
    const server = ws.connectToServer()
    // A reload opens a new socket: the harness's own calls go on the
    // newest one, after its token.
    toServer = null
    ws.onMessage((m) => {
      try { sent.push(JSON.parse(m)) } catch { sent.push({ raw: '<not JSON: the launch token>' }) }
      server.send(m)
      if (!toServer) { toServer = server; for (const q of queued.splice(0)) server.send(q) }
      settle()
    })
    server.onMessage((m) => {
      let msg
      try { msg = JSON.parse(m) } catch { msg = { raw: String(m) } }
      if (msg.t === 'ret' && injected.has(msg.id)) {
        injected.get(msg.id)(msg)
        injected.delete(msg.id)
        return
      }
      received.push(msg)
      ws.send(m)
      settle()
    })
  })
  await page.goto(backend.url)

  const waitFor = (find, timeoutMs, what) => new Promise((ok, fail) => {
    const check = () => {
      const hit = find()
      if (hit !== undefined) { waiters.delete(check); clearTimeout(timer); ok(hit) }
    }
    const timer = setTimeout(() => { waiters.delete(check); fail(new Error(`timed out waiting for ${what}`)) }, timeoutMs)
    waiters.add(check)
    check()
  })
  let nextId = 1
  return {
    page,
    received,
    sent,
    console: consoleLines,
    waitForEvent(name, predicate = () => true, timeoutMs = 60_000) {
      return waitFor(() => received.find((m) => m.t === 'ev' && m.name === name && predicate(m.data)), timeoutMs, `event ${name}`)
    },
    events(name) { return received.filter((m) => m.t === 'ev' && m.name === name) },
    close: () => page.close(),
    // Sends a page event on the page's own socket, as if the page had.
    emit(name, data) {
      const text = JSON.stringify(data === undefined ? { t: 'emit', name } : { t: 'emit', name, data })
      if (toServer) toServer.send(text)
      else queued.push(text)
    },
    _inject(method, args) {
      const id = `e2e-${nextId++}`
      const text = JSON.stringify({ t: 'call', id, n: method, a: args })
      const reply = new Promise((ok) => injected.set(id, ok))
      if (toServer) toServer.send(text)
      else queued.push(text) // sent right after the page's token
      return reply
    },
  }
}

export async function callBridge(session, method, ...args) {
  const reply = await session._inject(method, args)
  if (!reply.ok) throw new Error(`${method}: ${reply.err?.message}`)
  return reply.v
}

export async function rpcCall(backend, method, params = []) {
  const res = await fetch(backend.rpc.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 'e2e', method, params: [`token:${backend.rpc.token}`, ...params] }),
  })
  const body = await res.json()
  if (body.error) throw new Error(`${method}: ${body.error.message}`)
  return body.result
}

export function addUrlOverRpc(backend, url, options = {}) {
  return rpcCall(backend, 'aria2.addUri', [[url], options])
}

export async function extensionRequest(backend, method, path, body) {
  const res = await fetch(backend.ext.url + path, {
    method,
    headers: { authorization: `Bearer ${backend.ext.token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  })
  const text = await res.text()
  let json = null
  try { json = JSON.parse(text) } catch { /* not JSON */ }
  return { status: res.status, json, text }
}

export async function serveFile({ size = 1 << 20, bytesPerSecond = 0, name = 'file.bin' } = {}) {
  const body = Buffer.alloc(size)
  for (let i = 0; i < size; i++) body[i] = (i * 31 + (i >> 8)) & 0xff
  const sockets = new Set()
  const server = createServer((req, res) => {
    if (new URL(req.url, 'http://x').pathname !== `/${name}`) { res.writeHead(404).end(); return }
    let start = 0
    let end = size - 1
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '')
    const headers = { 'accept-ranges': 'bytes', 'content-type': 'application/octet-stream' }
    if (range && (range[1] || range[2])) {
      if (range[1]) { start = Number(range[1]); if (range[2]) end = Math.min(Number(range[2]), size - 1) }
      else { start = Math.max(0, size - Number(range[2])) }
      if (start > end) { res.writeHead(416, { 'content-range': `bytes */${size}` }).end(); return }
      res.writeHead(206, { ...headers, 'content-length': end - start + 1, 'content-range': `bytes ${start}-${end}/${size}` })
    } else {
      res.writeHead(200, { ...headers, 'content-length': size })
    }
    if (req.method === 'HEAD') { res.end(); return }
    if (!bytesPerSecond) { res.end(body.subarray(start, end + 1)); return }
    // Ten slices a second keep the rate even.
    const slice = Math.max(1, Math.floor(bytesPerSecond / 10))
    let at = start
    const timer = setInterval(() => {
      if (res.destroyed) { clearInterval(timer); return }
      const next = Math.min(at + slice, end + 1)
      res.write(body.subarray(at, next))
      at = next
      if (at > end) { clearInterval(timer); res.end() }
    }, 100)
    res.on('close', () => clearInterval(timer))
  })
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)) })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return {
    url: `http://127.0.0.1:${port}/${name}`,
    body,
    close: () => new Promise((ok) => { for (const s of sockets) s.destroy(); server.close(ok) }),
  }
}

const PYTHON = '/usr/bin/python3'

const SEEDER = `
import sys, time, libtorrent as lt
torrent, root, port, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ses = lt.session({"listen_interfaces": "127.0.0.1:0", "outgoing_interfaces": "127.0.0.1", "enable_dht": False,
                  "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False, "dht_bootstrap_nodes": "",
                  "enable_outgoing_utp": False, "enable_incoming_utp": False, "upload_rate_limit": rate,
                  # A dial refused before the backend has the torrent is tried again soon, not in a minute.
                  "min_reconnect_time": 1, "max_failcount": 1000})
# Loopback peers are in the global class too, so the upload limit holds for them.
f = lt.ip_filter()
f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
ses.set_peer_class_filter(f)
p = lt.add_torrent_params()
p.ti = lt.torrent_info(torrent)
p.save_path = root
p.flags = (p.flags | lt.torrent_flags.seed_mode) & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
h = ses.add_torrent(p)
print("seeding", flush=True)
while True:
    if h.status().num_peers == 0:
        h.connect_peer(("127.0.0.1", port))
    time.sleep(0.5)
`

export async function seedTorrent(torrent, root, { peerPort, bytesPerSecond = 0 }) {
  const child = spawn(PYTHON, ['-c', SEEDER, torrent, root, String(peerPort), String(bytesPerSecond)], { stdio: ['ignore', 'pipe', 'pipe'] })
  const output = []
  child.stderr.on('data', (d) => output.push(String(d)))
  const exited = new Promise((ok) => child.on('exit', ok))
  await new Promise((ok, fail) => {
    child.stdout.once('data', ok)
    exited.then(() => fail(new Error(`the seeder ended:\n${output.join('')}`)))
  })
  return {
    close: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      await exited
    },
  }
}

export async function withFailureArtifacts(name, session, fn) {
  try {
    return await fn()
  } catch (e) {
    const base = join(ARTIFACTS, name.replace(/[^\w.-]+/g, '_'))
    await mkdir(ARTIFACTS, { recursive: true })
    try { await session.page.screenshot({ path: `${base}.png`, fullPage: true }) } catch { /* page gone */ }
    const bridge = [...session.sent.map((m) => `> ${JSON.stringify(m)}`), ...session.received.map((m) => `< ${JSON.stringify(m)}`)]
    await writeFile(`${base}.console.txt`, [...session.console, '--- bridge ---', ...bridge].join('\n'))
    throw e
  }
}
