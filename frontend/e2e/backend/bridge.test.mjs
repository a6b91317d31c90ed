// The page in headless Chromium on the real backend: the first call and
// event over the loopback carrier, and a download added over aria2
// JSON-RPC from a throttled local server reaching the page tick by tick.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { addUrlOverRpc, callBridge, launchBrowser, openPage, serveFile, startBackend, withFailureArtifacts } from './harness.mjs'

const KiB = 1024
const MB = 1048576
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

/** An FTP server that greets and asks for the password, then refuses every login. */
async function serveFailingFtp() {
  let logins = 0
  const sockets = new Set()
  const server = createServer((sock) => {
    sockets.add(sock)
    sock.on('close', () => sockets.delete(sock))
    sock.on('error', () => {})
    sock.write('220 e2e\r\n')
    createInterface({ input: sock }).on('line', (line) => {
      const verb = line.split(' ')[0].toUpperCase()
      if (verb === 'USER') sock.write('331 password please\r\n')
      else if (verb === 'PASS') { logins++; sock.write('530 login incorrect\r\n') }
      else if (verb === 'QUIT') sock.end('221 bye\r\n')
      else sock.write('530 log in first\r\n')
    })
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return {
    port: server.address().port,
    logins: () => logins,
    close: () => new Promise((ok) => { for (const s of sockets) s.destroy(); server.close(ok) }),
  }
}

const tasksOf = (data) => (Array.isArray(data) ? data : data?.tasks ?? [])

describe('the page on the real backend', () => {
  it('gets its version, and a task added over JSON-RPC moves the store, the row and the footer until complete', async () => {
    // 768 KiB at 128 KiB/s: about six one-second ticks of the monitor.
    const file = await serveFile({ size: 768 * KiB, bytesPerSecond: 128 * KiB, name: 'slow.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('bridge-version-log-progress', session, async () => {
        const { page } = session
        // The page asks for the version itself at start and shows it.
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4',
          null, { timeout: 60_000 })
        assert.equal(await callBridge(session, 'qorv.App.GetAppVersion'), '1.0.4')

        // What the page shows, sampled in the page: the store's record of
        // the task, its row and the footer.
        await page.evaluate((url) => {
          const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('download')
          window.__seen = []
          window.__sampler = setInterval(() => {
            const t = store.allTasks.find((x) => x.url === url)
            window.__seen.push({
              downloaded: t?.downloaded, status: t?.status,
              row: document.querySelector('.task-row')?.textContent ?? '',
              footer: document.querySelector('.app-footer')?.textContent ?? '',
            })
          }, 50)
        }, file.url)
        const gid = await addUrlOverRpc(backend, file.url, { dir: backend.dirs.downloads })
        assert.match(gid, /^\d+$/) // the task id: its creation time in nanoseconds
        await session.waitForEvent('app_log', (line) => typeof line === 'string' && line.length > 0)

        const ours = (data) => tasksOf(data).find((t) => t.url === file.url)
        await session.waitForEvent('task_updated', (t) => t?.url === file.url && t.status === 'completed', 120_000)
        const seen = session.events('tasks_updated').map((e) => ours(e.data)).filter(Boolean)
        const amounts = new Set(seen.map((t) => t.downloaded))
        assert.ok(amounts.size >= 3, `progress seen at ${[...amounts].join(', ')} bytes only`)
        const body = await readFile(join(backend.dirs.downloads, 'slow.bin'))
        assert.ok(body.equals(file.body), 'the downloaded file differs from the served one')

        await page.waitForFunction(() => window.__seen.at(-1)?.status === 'completed', null, { timeout: 30_000 })
        await page.waitForSelector('.task-row .tag:has-text("已完成")', { timeout: 30_000 })
        const samples = await page.evaluate(() => { clearInterval(window.__sampler); return window.__seen })
        const running = samples.filter((x) => x.status === 'downloading')
        const storeAmounts = new Set(running.map((x) => x.downloaded))
        assert.ok(storeAmounts.size >= 3, `the store saw ${[...storeAmounts].join(', ')} bytes only`)
        const rows = new Set(running.map((x) => /[\d.]+ \w?B \/ 768 KB \(\d+%\)/.exec(x.row)?.[0]).filter(Boolean))
        assert.ok(rows.size >= 3, `the row showed ${[...rows].join('; ')} only`)
        const speeds = running.map((x) => /总速: ([\d.]+ \w?B\/s)/.exec(x.footer)?.[1]).filter(Boolean)
        assert.ok(speeds.length > 0, 'the footer never showed a total speed while the task ran')
        assert.ok(running.some((x) => /任务: 1\b/.test(x.footer) && /下载中: 1\b/.test(x.footer)), 'the footer never counted the running task')
        const footer = await page.textContent('.app-footer')
        assert.match(footer, /任务: 1\b/)
        assert.doesNotMatch(footer, /下载中|总速/)

        // The same URL again is refused, and the page says so.
        await assert.rejects(addUrlOverRpc(backend, file.url, { dir: backend.dirs.downloads }), /任务已存在/)
        const dup = page.locator('.toast:has-text("Aria2 RPC 拦截")')
        await dup.waitFor({ timeout: 30_000 })
        assert.match(await dup.textContent(), /任务已存在，跳过添加:\s*http:\/\/127\.0\.0\.1:\d+\/slow\.bin/)

        // The token was printed once, on the URL line, and nowhere else.
        const token = new URL(backend.url).hash.slice(1)
        const logLines = session.events('app_log').map((e) => String(e.data))
        assert.ok(logLines.every((l) => !l.includes(token)))
        assert.ok(backend.output.every((l) => !l.includes(token)))
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await file.close()
    }
  })

  it('shows the log in the drawer with URL passwords masked, on every path an FTP URL takes', async () => {
    // An FTP server that greets, asks for the password and then refuses the
    // login: the URL is logged on its way in, by the probe and by the failure.
    const ftp = await serveFailingFtp()
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('bridge-log-drawer', session, async () => {
        const { page } = session
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        const url = `ftp://user:secret@127.0.0.1:${ftp.port}/a.iso`
        const refusal = await addUrlOverRpc(backend, url, { dir: backend.dirs.downloads }).then(() => null, (e) => e.message)
        assert.match(refusal, /530 login incorrect/)
        assert.match(refusal, /ftp:\/\/user:xxxxx@127\.0\.0\.1/)
        assert.doesNotMatch(refusal, /secret/)
        assert.ok(ftp.logins() > 0, 'the probe never reached the FTP server')
        await session.waitForEvent('app_log', (l) => String(l).includes('[Aria2RPC] 创建任务失败'))
        const logged = session.events('app_log').map((e) => String(e.data))
        assert.ok(logged.filter((l) => l.includes('ftp://user:xxxxx@127.0.0.1')).length >= 2, logged.join('\n'))
        assert.deepEqual(logged.filter((l) => l.includes('secret')), [])
        const failed = page.locator('.toast:has-text("Aria2 RPC 创建失败")')
        await failed.waitFor({ timeout: 30_000 })
        // The toast, which can be copied, shows the URL masked too.
        assert.match(await failed.textContent(), new RegExp(`URL: ftp://user:xxxxx@127\\.0\\.0\\.1:${ftp.port}/a\\.iso`))
        assert.doesNotMatch(await failed.textContent(), /secret/)

        await page.click('button:has-text("运行日志")')
        await page.waitForSelector('.log-line')
        const lines = await page.locator('.log-content').allTextContents()
        assert.equal(lines.length, logged.length)
        assert.ok(lines.some((l) => l.includes('ftp://user:xxxxx@127.0.0.1')))
        assert.ok(lines.every((l) => !l.includes('secret')))
        assert.match(await page.textContent('.kit-drawer'), new RegExp(`${lines.length} 条条目`))
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
      await ftp.close()
    }
  })

  it('keeps the theme and the view mode over a reload; a limit chosen in the speed popover reaches GetSettings', async () => {
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('bridge-reload-popover', session, async () => {
        const { page } = session
        const ready = () => page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        await ready()
        const wasDark = await page.evaluate(() => document.documentElement.classList.contains('p-dark'))
        await page.click('button[aria-label="切换主题"]')
        await page.click('button[aria-label="切换视图模式"]')
        await page.waitForSelector('.task-list.compact')
        await page.reload()
        await ready()
        await page.waitForSelector('.task-list.compact')
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('p-dark')), !wasDark)
        assert.equal(await page.getAttribute('html', 'data-theme'), wasDark ? 'light' : 'dark')

        await page.click('button[aria-label="设置普通下载与 BT 速度限制"]')
        const selects = page.locator('.kit-popover select')
        await selects.nth(0).selectOption(String(50 * MB))
        await page.waitForSelector('.toast:has-text("速度限制已更新")', { timeout: 30_000 })
        await selects.nth(1).selectOption(String(10 * MB))
        await page.waitForFunction(() => /BT↓ 10 MB\/s/.test(document.querySelector('.app-footer')?.textContent ?? ''), null, { timeout: 30_000 })
        // Read back from the backend on the reloaded page's socket.
        const settings = await callBridge(session, 'qorv.App.GetSettings')
        assert.equal(settings.speed_limit, 50 * MB)
        assert.equal(settings.bt_settings.max_download_speed, 10 * MB)
        assert.match(await page.textContent('.app-footer'), /限速: 普通 50 MB\/s · BT↓ 10 MB\/s/)
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })

  it('ends the program as the window does: on Application.Quit, and when the page goes with close_to_tray off', async () => {
    for (const how of ['quit', 'close page']) {
      const backend = await startBackend({ settings: { close_to_tray: false } })
      const session = await openPage(backend, { browser })
      try {
        await withFailureArtifacts(`quit-${how}`, session, async () => {
          await session.page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4',
            null, { timeout: 60_000 })
          // The test host records what the page did to its window.
          assert.ok(!(await callBridge(session, 'Test.WindowOperations')).includes('Close'))
          if (how === 'quit') await callBridge(session, 'Application.Quit').catch(() => {})
          else await session.close()
          assert.deepEqual(await backend.exited, { code: 0, signal: null })
        })
      } finally {
        await session.close().catch(() => {})
        await backend.stop()
      }
    }
  })
})
