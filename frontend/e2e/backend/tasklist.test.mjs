// The task list and the HTTP/FTP task dialog on the real backend: with
// --debug's 500 tasks the virtual scroller keeps the drawn rows bounded, the
// sidebar counts match the backend's statuses and "全部暂停" pauses the
// queued entries first; a URL of a local server added with "开始下载"
// completes with its size; three URLs where the second streams create
// nothing; a task removed with "同时删除本地文件" leaves the list and the disk;
// a pasted list of 40 URLs is probed 8 at a time and closing the dialog drops
// the rest; a server-given file name with markup is shown as text; closing
// after a single URL has started deletes its task and its file on the disk.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { access, readdir } from 'node:fs/promises'
import { join } from 'node:path'
import { callBridge, launchBrowser, openPage, serveFile, startBackend, withFailureArtifacts } from './harness.mjs'
import { fnv1a32 } from '../../scripts/fnv1a.mjs'

const KiB = 1024
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

const PAUSE_ID = fnv1a32('qorv.App.PauseTask')

/** A server whose one file streams without a length (chunked, no ranges). */
async function serveStream() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'transfer-encoding': 'chunked' })
    if (req.method === 'HEAD') { res.end(); return }
    res.write(Buffer.alloc(1024, 7))
    setTimeout(() => res.end(Buffer.alloc(1024, 8)), 50)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return { url: `http://127.0.0.1:${server.address().port}/live.bin`, close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok) }) }
}

/**
 * A server that holds every request to /held until release(), counting the
 * distinct URLs asked for, and answers /named.bin with a file whose
 * Content-Disposition name is markup.
 */
async function serveHeldAndNamed(name) {
  const held = []
  const seen = new Set()
  let released = false
  const server = createServer((req, res) => {
    const headers = { 'content-type': 'application/octet-stream', 'accept-ranges': 'bytes', 'content-length': 1024 }
    if (req.url.startsWith('/named.bin')) {
      res.writeHead(200, { ...headers, 'content-disposition': `attachment; filename="${name}"` })
      res.end(req.method === 'HEAD' ? undefined : Buffer.alloc(1024, 1))
      return
    }
    seen.add(req.url)
    const answer = () => { res.writeHead(200, headers); res.end(req.method === 'HEAD' ? undefined : Buffer.alloc(1024, 2)) }
    if (released) answer()
    else held.push(answer)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const base = `http://127.0.0.1:${server.address().port}`
  return {
    base,
    seen,
    held: () => held.length,
    release: () => { released = true; for (const a of held.splice(0)) a() },
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok) }),
  }
}

async function ready(session) {
  await session.page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
}

async function openDialog(page, text) {
  await page.click('.new-task-main')
  await page.waitForSelector('.nt-body')
  await page.fill('.url-text', text)
}

describe('task list on the real backend', () => {
  it('with --debug: bounded rows while scrolling, right counts, queued entries paused first', async () => {
    const backend = await startBackend({ debug: true })
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('tasklist-debug', session, async () => {
        await ready(session)
        const { page } = session
        await page.waitForFunction(() => /共 500 个任务/.test(document.querySelector('.batch-count')?.textContent ?? ''), null, { timeout: 60_000 })

        const seen = await page.evaluate(async () => {
          const s = document.querySelector('.task-scroller')
          const counts = []
          for (let top = 0; top <= s.scrollHeight; top += 600) {
            s.scrollTop = top
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
            counts.push(document.querySelectorAll('.task-row').length)
          }
          return { counts, height: s.clientHeight }
        })
        const bound = Math.ceil(seen.height / 48) + 2 * 3 + 1
        assert.ok(seen.counts.length >= 30, 'the list scrolled')
        for (const n of seen.counts) assert.ok(n > 0 && n <= bound, `${n} rows drawn (bound ${bound})`)

        const tasks = await callBridge(session, 'qorv.App.GetTasks')
        assert.equal(tasks.length, 500)
        const groups = { downloading: ['downloading'], queued: ['queued', 'probing', 'merging'], completed: ['completed'], paused: ['paused'], failed: ['failed'] }
        const shown = Object.fromEntries(await page.$$eval('.side-item[data-group]', (els) => els.map((e) => [e.dataset.group, Number(e.querySelector('.count')?.textContent ?? 0)])))
        assert.equal(shown.all, 500)
        for (const [g, statuses] of Object.entries(groups)) assert.equal(shown[g], tasks.filter((t) => statuses.includes(t.status)).length, g)

        const queued = new Set(tasks.filter((t) => t.status === 'queued').map((t) => t.id))
        const active = new Set(tasks.filter((t) => t.status === 'downloading').map((t) => t.id))
        await page.click('button:has-text("全部暂停")')
        await page.waitForSelector('.toast:has-text("批量操作")', { timeout: 60_000 })
        const paused = session.sent.filter((m) => m.t === 'call' && m.b === PAUSE_ID).map((m) => m.a[0])
        assert.equal(paused.length, queued.size + active.size)
        assert.deepEqual(new Set(paused.slice(0, queued.size)), queued)
        assert.deepEqual(new Set(paused.slice(queued.size)), active)
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })

  it('adds a URL with "开始下载" until complete, refuses a batch with a streaming line, removes with the file', async () => {
    const file = await serveFile({ size: 256 * KiB, name: 'one.bin' })
    const other = await serveFile({ size: 64 * KiB, name: 'two.bin' })
    const stream = await serveStream()
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('tasklist-dialog', session, async () => {
        await ready(session)
        const { page } = session
        await openDialog(page, file.url)
        await page.click('.kit-dialog-footer .btn.primary:has-text("开始下载")')
        await page.waitForSelector('.toast:has-text("任务已开始")', { timeout: 60_000 })
        const row = page.locator('.task-row', { hasText: 'one.bin' })
        await row.locator('.tag:has-text("已完成")').waitFor({ timeout: 120_000 })
        assert.match(await row.textContent(), /总大小: 256 KB/)
        const path = join(backend.dirs.downloads, 'one.bin')
        await access(path)

        await openDialog(page, [other.url, stream.url, `${other.url}?again`].join('\n'))
        await page.click('.kit-dialog-footer .btn:has-text("添加任务")')
        const report = page.locator('.toast:has-text("1 个链接验证失败")')
        await report.waitFor({ timeout: 60_000 })
        assert.match(await report.textContent(), /未添加任何任务\s*无法获取文件大小（流式传输，仅支持单任务模式）：第 2 行/)
        assert.equal(((await callBridge(session, 'qorv.App.GetTasks')) ?? []).length, 1)
        await page.click('.kit-dialog-footer .btn:has-text("取消")')
        await page.waitForSelector('.nt-body', { state: 'detached' })

        await row.locator('button[aria-label="移除任务"]').click()
        await page.check('.remove-files input')
        await page.click('.kit-dialog .btn.danger:has-text("移除")')
        await page.waitForSelector('.toast:has-text("已删除所有文件")', { timeout: 60_000 })
        await row.waitFor({ state: 'detached' })
        await assert.rejects(access(path))
        assert.equal(((await callBridge(session, 'qorv.App.GetTasks')) ?? []).length, 0)
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await file.close()
      await other.close()
      await stream.close()
    }
  })

  it('closing the dialog after two of five creations deletes those two with their files', async () => {
    const file = await serveFile({ size: 32 * KiB, name: 'five.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('tasklist-rollback', session, async () => {
        await ready(session)
        const { page } = session
        // The page's own store: the second creation closes the dialog before it answers.
        await page.evaluate(() => {
          const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('download')
          const create = store.createTaskWithMeta
          let made = 0
          store.createTaskWithMeta = async (...args) => {
            const task = await create(...args)
            if (++made === 2) document.querySelector('.kit-dialog-footer .btn').click()
            return task
          }
        })
        await openDialog(page, [1, 2, 3, 4, 5].map((i) => `${file.url}?n=${i}`).join('\n'))
        await page.click('.kit-dialog-footer .btn.primary:has-text("开始下载")')
        await page.waitForSelector('.nt-body', { state: 'detached' })
        const deleteId = fnv1a32('qorv.App.DeleteTask')
        const createId = fnv1a32('qorv.App.CreateTaskWithMeta')
        const deletes = () => session.sent.filter((m) => m.t === 'call' && m.b === deleteId).length
        for (let i = 0; i < 600 && deletes() < 2; i++) await new Promise((r) => setTimeout(r, 100))
        await page.waitForFunction(() => document.querySelectorAll('.task-row').length === 0, null, { timeout: 60_000 })
        const deleted = session.sent.filter((m) => m.t === 'call' && m.b === deleteId).map((m) => m.a)
        assert.equal(session.sent.filter((m) => m.t === 'call' && m.b === createId).length, 2)
        assert.equal(deleted.length, 2)
        assert.ok(deleted.every((a) => a[1] === true), JSON.stringify(deleted))
        assert.equal(((await callBridge(session, 'qorv.App.GetTasks')) ?? []).length, 0)
        assert.equal(session.sent.filter((m) => m.t === 'call' && m.b === fnv1a32('qorv.App.StartTask')).length, 0)
        assert.equal(await page.locator('.toast:has-text("任务已开始"), .toast:has-text("添加任务失败")').count(), 0)
      })
    } finally {
      await session.close()
      await backend.stop()
      await file.close()
    }
  })

  it('closing the dialog after a single URL has started deletes the task and its file on the disk', async () => {
    const file = await serveFile({ size: 8 << 20, bytesPerSecond: 128 * KiB, name: 'slow.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const ours = async () => (await readdir(backend.dirs.downloads).catch(() => [])).filter((n) => n.startsWith('slow.bin'))
    try {
      await withFailureArtifacts('tasklist-rollback-started', session, async () => {
        await ready(session)
        const { page } = session
        // The dialog closes once the started download has its file on the disk.
        await page.exposeFunction('__fileOnDisk', async () => {
          for (let i = 0; i < 600; i++) {
            const names = await ours()
            if (names.length > 0) return names
            await new Promise((r) => setTimeout(r, 100))
          }
          return []
        })
        await page.evaluate(() => {
          const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('download')
          const start = store.startTask
          store.startTask = async (...args) => {
            const r = await start(...args)
            window.__onDisk = await window.__fileOnDisk()
            document.querySelector('.kit-dialog-footer .btn').click()
            return r
          }
        })
        await openDialog(page, file.url)
        await page.click('.kit-dialog-footer .btn.primary:has-text("开始下载")')
        await page.waitForSelector('.nt-body', { state: 'detached', timeout: 90_000 })
        assert.notDeepEqual(await page.evaluate(() => window.__onDisk), [], 'the download wrote its file first')
        await page.waitForFunction(() => document.querySelectorAll('.task-row').length === 0, null, { timeout: 60_000 })
        for (let i = 0; i < 600 && (await ours()).length > 0; i++) await new Promise((r) => setTimeout(r, 100))
        assert.deepEqual(await ours(), [])
        const deleted = session.sent.filter((m) => m.t === 'call' && m.b === fnv1a32('qorv.App.DeleteTask')).map((m) => m.a[1])
        assert.deepEqual(deleted, [true])
        assert.equal(((await callBridge(session, 'qorv.App.GetTasks')) ?? []).length, 0)
        assert.equal(await page.locator('.toast:has-text("任务已开始")').count(), 0)
      })
    } finally {
      await session.close()
      await backend.stop()
      await file.close()
    }
  })

  it('a pasted list of 40 URLs is probed 8 at a time, closing drops the rest; a server-given name is text', async () => {
    // The backend replaces <, > and " in file names; entities survive, and
    // would turn back into markup if the name were rendered as HTML.
    const name = '&lt;img src=x onerror=window.__injected=1&gt;&amp;.bin'
    const srv = await serveHeldAndNamed(name)
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('tasklist-probe-cap', session, async () => {
        await ready(session)
        const { page } = session
        const probeId = fnv1a32('qorv.App.ProbeURL')
        const probes = () => session.sent.filter((m) => m.t === 'call' && m.b === probeId)

        // The probe card shows the server's name literally.
        await openDialog(page, `${srv.base}/named.bin`)
        await page.click('.probe-row .btn')
        const card = page.locator('.probe-card .probe-name')
        await card.waitFor({ timeout: 60_000 })
        assert.equal(await card.textContent(), name)
        assert.equal(await page.locator('.probe-card img').count(), 0)
        assert.equal(await page.evaluate(() => window.__injected), undefined)

        // Every probe is held by the server, so a ninth would go out only
        // if the page did not wait for a free place.
        const lines = Array.from({ length: 40 }, (_, i) => `${srv.base}/held/${i + 1}.bin`)
        await page.fill('.url-text', lines.join('\n'))
        const before = probes().length
        await page.click('.kit-dialog-footer .btn:has-text("添加任务")')
        for (let i = 0; i < 600 && srv.held() < 8; i++) await new Promise((r) => setTimeout(r, 100))
        assert.equal(srv.held(), 8, 'eight probes reached the server')
        assert.equal(probes().length - before, 8)
        assert.deepEqual([...srv.seen].sort(), lines.slice(0, 8).map((u) => new URL(u).pathname).sort())

        await page.click('.kit-dialog-footer .btn:has-text("取消")')
        await page.waitForSelector('.nt-body', { state: 'detached' })
        const asked = new Set(probes().slice(before).map((m) => m.id))
        srv.release()
        for (let i = 0; i < 600 && session.received.filter((m) => m.t === 'ret' && asked.has(m.id)).length < 8; i++) {
          await new Promise((r) => setTimeout(r, 100))
        }
        assert.equal(session.received.filter((m) => m.t === 'ret' && asked.has(m.id)).length, 8, 'the eight probes answered')
        // The answers came back to a closed dialog: nothing more is probed or
        // created (a round trip through the page lets it act on them first).
        await page.evaluate(() => new Promise((r) => setTimeout(r, 200)))
        assert.equal(probes().length - before, 8)
        assert.equal(srv.seen.size, 8)
        assert.equal(((await callBridge(session, 'qorv.App.GetTasks')) ?? []).length, 0)
        assert.equal(await page.locator('.toast:has-text("链接验证失败")').count(), 0)
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await srv.close()
    }
  })
})
