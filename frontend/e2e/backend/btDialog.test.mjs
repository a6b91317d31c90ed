// The BitTorrent task dialog and details on the real backend, with a stock
// libtorrent seeder and opentracker on loopback: a .torrent made from local
// data goes through the three steps and becomes a paused task in the list;
// started from the list it completes from the throttled seeder while the
// details' pieces grid fills; the same torrent a second time is refused as
// a duplicate, and "定位任务" closes the dialog to reveal the listed task.
// A magnet naming the seeder (x.pe) pasted into the dialog shows its tree,
// and cancelling releases its preview.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { callBridge, freePort, launchBrowser, openPage, startBackend, withFailureArtifacts } from './harness.mjs'
import { ENGINE_BT_SETTINGS, ENGINE_IP, TRACKER_IP, makeTorrent, patternBytes, startOpentracker, startSeeder } from './torrents.mjs'
import { fnv1a32 } from '../../scripts/fnv1a.mjs'

const KiB = 1024
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

async function startBTBackend() {
  return startBackend({ settings: { bt_settings: { ...ENGINE_BT_SETTINGS, listen_port: await freePort(ENGINE_IP) } } })
}

async function ready(page) {
  await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
}

async function openNewBTDialog(page) {
  await page.click('button[aria-label="选择任务类型"]')
  await page.click('text=BT/磁力链')
  await page.waitForSelector('.bt-dialog', { timeout: 30_000 })
}

async function until(done, what, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const v = await done()
    if (v) return v
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, 100))
  }
}

const REMOVE_PREVIEW_ID = fnv1a32('qorv.App.BTRemoveMetadataPreview')
const calls = (session, id) => session.sent.filter((m) => m?.t === 'call' && m.b === id)

describe('BitTorrent task dialog on the real backend', () => {
  it('adds a local .torrent in three steps, completes it from the seeder while the pieces fill, and locates it as a duplicate', async () => {
    const backend = await startBTBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    let seeder = null
    let tracker = null
    try {
      await withFailureArtifacts('bt-dialog-torrent-three-steps', session, async () => {
        await ready(page)
        // 48 pieces of 16 KiB at 96 KiB/s: about eight seconds, several
        // details polls.
        const trackerPort = await freePort(TRACKER_IP)
        const torrent = await makeTorrent(backend.dirs.root, 'local-show', {
          files: { 'episode 01.mkv': patternBytes(768 * KiB), 'notes.txt': 'local seed data\n' },
          trackers: [`http://${TRACKER_IP}:${trackerPort}/announce`],
        })
        tracker = await startOpentracker(torrent.trackerHashes, trackerPort)
        seeder = await startSeeder(torrent, { uploadRate: 96 * KiB })

        await callBridge(session, 'Test.PushDialogAnswer', torrent.path)
        await openNewBTDialog(page)
        await page.click('[aria-label="来源类型"] >> text=Torrent 文件')
        // Step 2: both files, selected.
        await page.waitForSelector('.bt-file-row', { timeout: 60_000 })
        assert.match(await page.textContent('.bt-summary'), /已选 2 \/ 2/)
        assert.match(await page.textContent('.bt-preview'), /local-show/)
        await page.click('.kit-dialog-footer >> text=下一步')
        // Step 3: the default folder, then "仅添加".
        assert.equal(await page.inputValue('input[aria-label="保存目录"]'), backend.dirs.downloads)
        assert.match(await page.textContent('.bt-validation'), /验证：通过/)
        await page.click('.kit-dialog-footer >> text=仅添加')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })

        const tasks = await callBridge(session, 'qorv.App.BTGetTasks')
        assert.equal(tasks.length, 1)
        assert.equal(tasks[0].name, 'local-show')
        assert.equal(tasks[0].status, 'paused')
        const row = '.task-row:has-text("local-show")'
        await page.waitForSelector(row, { timeout: 30_000 })
        // No preview is left behind once the task consumed its token.
        assert.ok(calls(session, fnv1a32('qorv.App.BTCreateTask')).length > 0, 'the page never sent BTCreateTask by its binding id')
        assert.equal(calls(session, REMOVE_PREVIEW_ID).length, 0)

        // Started from the list, watched in the details' pieces grid.
        await page.click(`${row} button[aria-label="启动任务"]`)
        await page.click(`${row} button[aria-label="任务详情"]`)
        await page.click('[aria-label="BT 详情视图"] >> text=分片')
        await page.waitForSelector('.piece-scroller .piece-cell:not([data-status="loading"])', { timeout: 60_000 })
        // Every piece fits in the grid's view: count the complete cells as the
        // 2 s details poll brings them.
        const cells = page.locator('.piece-scroller .piece-cell')
        const complete = page.locator('.piece-scroller .piece-cell[data-status="complete"]')
        const filled = new Set()
        const task = await until(async () => {
          filled.add(await complete.count())
          const [t] = await callBridge(session, 'qorv.App.BTGetTasks')
          return t.status === 'seeding' ? t : null
        }, 'the task to complete and seed')
        const pieceCount = await cells.count()
        await until(async () => {
          const n = await complete.count()
          filled.add(n)
          return n === pieceCount
        }, 'every piece shown complete', 30_000)
        const steps = [...filled].sort((a, b) => a - b)
        assert.ok(pieceCount >= 48, `only ${pieceCount} pieces drawn`)
        assert.ok(steps.some((n) => n > 0 && n < pieceCount), `the grid went from empty to full in one step: ${steps.join(', ')}`)
        assert.equal(task.selected_completed, task.selected_size)
        for (const [rel, body] of Object.entries(torrent.files)) {
          const got = await readFile(join(backend.dirs.downloads, 'local-show', rel))
          assert.ok(got.equals(Buffer.from(body)), `${rel} differs from the seeded data`)
        }
        // The data came from this seeder.
        await until(() => seeder.uploaded() >= 768 * KiB, 'the seeder to report its upload', 30_000)
        // The overview lists the torrent's tracker, answered.
        await page.click('[aria-label="BT 详情视图"] >> text=概览')
        await page.waitForSelector(`table[aria-label="Tracker 交互明细"] tr:has-text("${tracker.url}") >> text=正常`, { timeout: 30_000 })
        await page.click('.kit-dialog button[aria-label="关闭"]')
        await page.waitForSelector('.kit-dialog', { state: 'detached', timeout: 30_000 })

        // The same torrent again: refused as a duplicate, with "定位任务".
        await callBridge(session, 'Test.PushDialogAnswer', torrent.path)
        await openNewBTDialog(page)
        await page.click('[aria-label="来源类型"] >> text=Torrent 文件')
        await page.waitForSelector('.bt-error >> text=BT_DUPLICATE_INFOHASH', { timeout: 60_000 })
        await page.click('.bt-error >> text=定位任务')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })
        assert.ok(await page.isVisible(row))
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await seeder?.stop()
      await tracker?.stop()
    }
  })

  it('shows the file tree of a magnet pasted with the seeder as its peer, and releases the preview on cancel', async () => {
    const backend = await startBTBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    let seeder = null
    try {
      await withFailureArtifacts('bt-dialog-magnet-tree', session, async () => {
        await ready(page)
        const torrent = await makeTorrent(backend.dirs.root, 'tree-show', {
          files: { 'Season 1/e01.mkv': patternBytes(40 * KiB, 2), 'Season 1/e02.mkv': patternBytes(40 * KiB, 3), 'extras/read me.txt': 'hello\n' },
        })
        seeder = await startSeeder(torrent)
        // Both hashes: a hybrid's v2 piece layers come only from peers reached
        // under its v2 hash.
        const magnet = `magnet:?xt=urn:btih:${torrent.infoHashV1}&xt=urn:btmh:1220${torrent.infoHashV2}&dn=tree-show&x.pe=${seeder.peer}`

        await openNewBTDialog(page)
        const box = page.locator('textarea[aria-label="磁力链"]')
        await box.fill(magnet)
        await box.dispatchEvent('paste') // a paste starts the inspection by itself
        await page.waitForSelector('.bt-file-row', { timeout: 60_000 })
        assert.match(await page.textContent('.bt-summary'), /已选 3 \/ 3/)
        await page.click('[aria-label="文件视图"] >> text=目录树')
        const rows = await page.locator('.bt-file-row .name .text').allTextContents()
        for (const name of ['Season 1', 'extras', 'e01.mkv', 'e02.mkv', 'read me.txt']) assert.ok(rows.includes(name), `no row ${name} in ${rows.join(' | ')}`)

        await page.click('.kit-dialog-footer >> text=取消')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })
        await until(() => calls(session, REMOVE_PREVIEW_ID).length === 1, 'the preview to be released', 30_000)
        assert.deepEqual(await callBridge(session, 'qorv.App.BTGetTasks'), [])
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await seeder?.stop()
    }
  })
})
