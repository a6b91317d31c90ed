// The task details dialog on the real backend. HTTP: after a local
// download completes its MD5 equals the file's digest; closing the dialog
// while SHA256 runs cancels the computation (the file is then swapped for a
// named pipe that the test feeds, so the computation cannot end on its own
// before the dialog closes, on however fast or loaded a machine).
// BitTorrent: a tracker's failure message holding markup is shown as text.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { constants } from 'node:fs'
import { open, readFile, rm } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { addUrlOverRpc, freePort, launchBrowser, openPage, rpcCall, serveFile, startBackend, withFailureArtifacts } from './harness.mjs'
import { ENGINE_BT_SETTINGS, ENGINE_IP, makeTorrent, refusingTracker } from './torrents.mjs'
import { fnv1a32 } from '../../scripts/fnv1a.mjs'

const run = promisify(execFile)
const KiB = 1024
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

const COMPUTE_ID = fnv1a32('qorv.App.ComputeFileChecksum')
const CANCEL_ID = fnv1a32('qorv.App.CancelComputeChecksum')
const callsOf = (session, id) => session.sent.filter((m) => m?.t === 'call' && m.b === id)
const replyTo = (session, call) => session.received.find((m) => m.t === 'ret' && m.id === call.id)

async function until(done, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const v = await done()
    if (v) return v
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, 50))
  }
}

describe('task details on the real backend', () => {
  it('shows the MD5 of a completed download and cancels SHA256 when closed', async () => {
    const file = await serveFile({ size: 640 * KiB, name: 'digest.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    let writer = null
    let opening = null
    let fifo = null
    try {
      await withFailureArtifacts('details-checksum', session, async () => {
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        await addUrlOverRpc(backend, file.url, { dir: backend.dirs.downloads })
        const done = await session.waitForEvent('task_updated', (t) => t?.url === file.url && t.status === 'completed', 120_000)
        const id = done.data.id
        const row = '.task-row:has-text("digest.bin")'
        await page.waitForSelector(row, { timeout: 30_000 })

        // MD5 (the default) of the completed file.
        await page.click(`${row} button[aria-label="任务详情"]`)
        await page.click('.kit-dialog >> text=计算校验值')
        const md5 = createHash('md5').update(file.body).digest('hex')
        await page.waitForSelector('.digest code', { timeout: 60_000 })
        assert.equal(await page.textContent('.digest code'), `MD5:${md5}`)

        // SHA256 over a pipe the test holds open: it reads the first block
        // and waits for the next while the dialog closes.
        fifo = join(backend.dirs.downloads, 'digest.bin')
        await rm(fifo)
        await run('mkfifo', [fifo])
        opening = open(fifo, 'w') // completes once the backend opens it to read
        await page.click('[aria-label="校验算法"] >> text=SHA256')
        await page.click('.kit-dialog >> text=计算校验值')
        writer = await opening
        await writer.write(Buffer.alloc(64 * KiB, 1))
        await page.waitForSelector('.kit-dialog >> text=计算中…')
        await page.click('.kit-dialog button[aria-label="关闭"]')
        await page.waitForSelector('.kit-dialog', { state: 'detached', timeout: 30_000 })
        await session.waitForEvent('app_log', (l) => String(l).includes(`[Checksum] 收到取消信号，中止任务 ${id} 的哈希计算`))
        assert.equal(callsOf(session, CANCEL_ID).length, 1)
        // The blocked read returns with this block; the next is not read.
        await writer.write(Buffer.alloc(64 * KiB, 2))
        const sha = callsOf(session, COMPUTE_ID).find((c) => c.a?.[1] === 'sha256')
        assert.ok(sha, 'the page never asked for SHA256')
        const reply = await until(() => replyTo(session, sha), 'the SHA256 reply')
        assert.equal(reply.ok, false)
        assert.match(reply.err.message, /context canceled/)
        await page.waitForSelector('text=校验中止', { timeout: 30_000 })
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      if (opening && !writer) {
        // Never opened by the backend: a reader of our own lets the open end.
        const reader = await open(fifo, constants.O_RDONLY | constants.O_NONBLOCK)
        writer = await opening
        await reader.close()
      }
      await writer?.close()
      await session.close()
      await backend.stop()
      await file.close()
    }
  })

  it('shows a tracker\'s failure message holding markup as text', async () => {
    const MARKUP = '<img src=x onerror=alert(1)>'
    const tracker = await refusingTracker(MARKUP)
    const backend = await startBackend({ settings: { bt_settings: { ...ENGINE_BT_SETTINGS, listen_port: await freePort(ENGINE_IP) } } })
    const session = await openPage(backend, { browser })
    const { page } = session
    const dialogs = []
    page.on('dialog', (d) => { dialogs.push(d.message()); void d.dismiss() })
    try {
      await withFailureArtifacts('details-tracker-markup', session, async () => {
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        const torrent = await makeTorrent(backend.dirs.root, 'refused-show', { files: { 'a.bin': Buffer.alloc(32 * KiB, 5) }, trackers: [tracker.url] })
        // Added (and started) over aria2 JSON-RPC, as another front end would.
        await rpcCall(backend, 'aria2.addTorrent', [(await readFile(torrent.path)).toString('base64'), [], { dir: backend.dirs.downloads }])
        const row = '.task-row:has-text("refused-show")'
        await page.waitForSelector(row, { timeout: 30_000 })
        await page.click(`${row} button[aria-label="任务详情"]`)
        const message = page.locator(`table[aria-label="Tracker 交互明细"] tr:has-text("${tracker.url}") .tracker-message`)
        await message.waitFor({ timeout: 60_000 })
        assert.equal(await message.textContent(), `Tracker 拒绝 announce: ${MARKUP}`)
        assert.ok(tracker.announces > 0)
        assert.equal(await page.locator('.kit-dialog img').count(), 0, 'the message became an element')
        assert.deepEqual(dialogs, [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await tracker.close()
    }
  })
})
