// BitTorrent fixtures of the end-to-end tests, all on loopback: torrents
// made from local data, a stock libtorrent seeder (Debian's python3-libtorrent
// through fixtures/lt_peer.py), opentracker, and a tracker that refuses
// every announce with a given failure reason. Each peer has its own
// 127.0.0.x address: the seeder 127.0.0.2, our engine 127.0.0.3, trackers
// 127.0.0.4.
//
//   ENGINE_BT_SETTINGS
//       bt_settings for startBackend: the engine alone on 127.0.0.3 (no DHT,
//       PEX, uTP, port forwarding or tracker subscriptions), seeding after
//       the download without a ratio or time limit.
//   makeTorrent(root, name, { files, pieceSize, trackers })
//       Writes `files` ({relative path: Buffer | text}) under root/seed/name
//       and a hybrid torrent over them at root/name.torrent. Resolves to
//       { path, dataRoot, name, files, infoHashV1, infoHashV2, trackerHashes }.
//   startSeeder(torrent, { uploadRate })
//       Seeds `torrent` (from makeTorrent) on 127.0.0.2, throttled to
//       uploadRate bytes/s when given; resolves once it seeds and, when the
//       torrent names trackers, a tracker has answered it. { port, peer
//       ("127.0.0.2:port"), uploaded(), stop() }.
//   startOpentracker(hashes, port)
//       opentracker (HTTP and UDP on `port` of 127.0.0.4) in whitelist mode
//       with `hashes`; resolves once the list is loaded. { url, stop() }.
//   refusingTracker(reason)
//       An HTTP tracker on 127.0.0.4 answering every announce with
//       {"failure reason": reason}. { url, announces (count), close() }.
import { spawn, execFile } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdir, mkdtemp, writeFile, chmod, rm } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import { dirname, join, resolve } from 'node:path'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { freePort } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const PEER_SCRIPT = resolve(here, 'fixtures/lt_peer.py')
// python3-libtorrent is importable only from Debian's own python3.
const PYTHON = '/usr/bin/python3'
export const SEEDER_IP = '127.0.0.2'
export const ENGINE_IP = '127.0.0.3'
export const TRACKER_IP = '127.0.0.4'
const WAIT_MS = 60_000

const run = promisify(execFile)

export const ENGINE_BT_SETTINGS = {
  enabled: true,
  listen_ip: ENGINE_IP,
  enable_dht: false,
  enable_pex: false,
  enable_utp: false,
  enable_port_forwarding: false,
  tracker_subscriptions_enabled: false,
  tracker_subscription_urls: [],
  tracker_subscription_trackers: [],
  tracker_subscriptions_migrated: true,
  global_trackers: [],
  seed_after_download: true,
  default_seed_ratio: 0,
  default_seed_time_seconds: 0,
}

/** Pseudo-random bytes of a fixed pattern, so pieces differ. */
export function patternBytes(size, seed = 1) {
  const b = Buffer.alloc(size)
  let x = seed >>> 0 || 1
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0
    b[i] = x & 0xff
  }
  return b
}

export async function makeTorrent(root, name, { files, pieceSize = 16384, trackers = [] }) {
  const dataRoot = join(root, 'seed')
  for (const [rel, body] of Object.entries(files)) {
    const path = join(dataRoot, name, rel)
    await mkdir(dirname(path), { recursive: true })
    await writeFile(path, body)
  }
  const path = join(root, `${name}.torrent`)
  const { stdout } = await run(PYTHON, [PEER_SCRIPT, 'make', join(dataRoot, name), path, String(pieceSize), ...trackers])
  const h = JSON.parse(stdout.trim().split('\n').pop())
  return { path, dataRoot, name, files, infoHashV1: h.info_hash_v1, infoHashV2: h.info_hash_v2, trackerHashes: h.tracker_hashes }
}

export async function startSeeder(torrent, { uploadRate = 0 } = {}) {
  const child = spawn(PYTHON, [PEER_SCRIPT, 'seed', torrent.path, torrent.dataRoot, SEEDER_IP, String(uploadRate)],
    { stdio: ['pipe', 'pipe', 'pipe'] })
  const errors = []
  child.stderr.on('data', (d) => errors.push(String(d)))
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })))
  let uploaded = 0
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`the seeder did not get ready:\n${errors.join('')}`)), WAIT_MS)
    createInterface({ input: child.stdout }).on('line', (l) => {
      const m = JSON.parse(l)
      if (m.port) { clearTimeout(timer); ok(m.port) }
      if (typeof m.uploaded === 'number') uploaded = m.uploaded
    })
    exited.then(({ code, signal }) => { clearTimeout(timer); fail(new Error(`the seeder ended (${code ?? signal}):\n${errors.join('')}`)) })
  })
  return {
    port,
    peer: `${SEEDER_IP}:${port}`,
    uploaded: () => uploaded,
    async stop() {
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 20_000)
      await exited
      clearTimeout(timer)
    },
  }
}

async function get(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(2000) })
    return { status: res.status, text: await res.text() }
  } catch {
    return { status: 0, text: '' }
  }
}

const escapeHash = (hex) => hex.replace(/../g, '%$&')

export async function startOpentracker(hashes, port) {
  if (process.getuid?.() !== 0) throw new Error('opentracker chroots into its folder and must run as root')
  const dir = await mkdtemp(join(tmpdir(), 'qorv-e2e-tracker-'))
  // It drops to "nobody" after the chroot and reads the list from there.
  await chmod(dir, 0o755)
  await writeFile(join(dir, 'whitelist'), hashes.map((h) => `${h}\n`).join(''), { mode: 0o644 })
  const child = spawn('opentracker', ['-i', TRACKER_IP, '-p', String(port), '-P', String(port), '-d', dir, '-w', '/whitelist'],
    { stdio: ['ignore', 'ignore', 'pipe'] })
  const errors = []
  child.stderr.on('data', (d) => errors.push(String(d)))
  const exited = new Promise((ok) => child.on('exit', () => ok()))
  const url = `http://${TRACKER_IP}:${port}/announce`
  // It loads the whitelist after it starts listening: wait until a
  // "stopped" announce (which adds no peer) is accepted.
  const probe = `${url}?info_hash=${escapeHash(hashes[0])}&peer_id=-QV0100-whitelistpro&port=1&uploaded=0&downloaded=0&left=0&event=stopped`
  const deadline = Date.now() + WAIT_MS
  for (;;) {
    const r = await get(probe)
    if (r.status === 200 && !r.text.includes('not authorized')) break
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL')
      throw new Error(`opentracker never accepted its whitelist (${r.status} ${r.text}):\n${errors.join('')}`)
    }
    await new Promise((ok) => setTimeout(ok, 50))
  }
  return {
    url,
    async stop() {
      child.kill('SIGTERM')
      await exited
      await rm(dir, { recursive: true, force: true })
    },
  }
}

export async function refusingTracker(reason) {
  const bytes = Buffer.from(reason)
  const body = Buffer.concat([Buffer.from(`d14:failure reason${bytes.length}:`), bytes, Buffer.from('e')])
  const state = { announces: 0 }
  const server = createServer((req, res) => {
    state.announces++
    res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length }).end(body)
  })
  const port = await freePort(TRACKER_IP)
  await new Promise((ok) => server.listen(port, TRACKER_IP, ok))
  return {
    url: `http://${TRACKER_IP}:${port}/announce`,
    get announces() { return state.announces },
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok) }),
  }
}
