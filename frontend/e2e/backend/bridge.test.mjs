// The page in headless Chromium on the real backend: the first call and
// event over the loopback carrier, and a download added over aria2
// JSON-RPC from a throttled local server reaching the page tick by tick.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { addUrlOverRpc, callBridge, launchBrowser, openPage, serveFile, startBackend, withFailureArtifacts } from './harness.mjs'

const KiB = 1024
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

const tasksOf = (data) => (Array.isArray(data) ? data : data?.tasks ?? [])

describe('the page on the real backend', () => {
  it('gets its version, the log and the progress of a task added over JSON-RPC', async () => {
    // 768 KiB at 128 KiB/s: about six one-second ticks of the monitor.
    const file = await serveFile({ size: 768 * KiB, bytesPerSecond: 128 * KiB, name: 'slow.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    try {
      await withFailureArtifacts('bridge-version-log-progress', session, async () => {
        // The page asks for the version itself at start and shows it.
        await session.page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4',
          null, { timeout: 60_000 })
        assert.equal(await callBridge(session, 'qorv.App.GetAppVersion'), '1.0.4')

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
