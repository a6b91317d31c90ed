// A second launch of the program, as the desktop makes one for a magnet
// link or a .torrent file: it hands its arguments and working folder to
// the running instance (here under the test carrier) and exits 0; the page
// receives the source as "open_bt_source", opens the BitTorrent dialog
// with it and confirms it once the dialog closes. A confirmation under a
// number that is no longer in flight is refused.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { QORV_BINARY, launchBrowser, openPage, startBackend, withFailureArtifacts } from './harness.mjs'

let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

const HASH = '0123456789abcdef0123456789abcdef01234567'
const MAGNET = `magnet:?xt=urn:btih:${HASH}&dn=second-launch`

// `qorv ...args` beside the backend (same user folders), from `cwd`.
function secondLaunch(backend, cwd, args) {
  return new Promise((ok, fail) => {
    const child = spawn(QORV_BINARY, args, { cwd, env: backend.env, stdio: ['ignore', 'pipe', 'pipe'] })
    const output = []
    child.stdout.on('data', (d) => output.push(String(d)))
    child.stderr.on('data', (d) => output.push(String(d)))
    const timer = setTimeout(() => { child.kill('SIGKILL'); fail(new Error(`the second launch did not end:\n${output.join('')}`)) }, 60_000)
    child.on('exit', (code, signal) => { clearTimeout(timer); ok({ code, signal, output: output.join('') }) })
  })
}

async function until(done, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, 20))
  }
}

const sentEmit = (session, name) => session.sent.some((m) => m?.t === 'emit' && m.name === name)

describe('a second launch on the real backend', () => {
  it('hands its magnet and working folder over, and the page confirms each source once', async () => {
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    try {
      await withFailureArtifacts('second-launch-hand-over', session, async () => {
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        await until(() => sentEmit(session, 'bt_external_source_ready'), 'the page reporting ready')

        const elsewhere = join(backend.dirs.root, 'elsewhere')
        await mkdir(join(elsewhere, 'sub'), { recursive: true })
        const first = await secondLaunch(backend, elsewhere, [MAGNET])
        assert.equal(first.code, 0, first.output)
        const magnet = await session.waitForEvent('open_bt_source', (d) => d?.kind === 'magnet')
        assert.match(magnet.data.value, new RegExp(HASH))
        assert.equal(magnet.data.delivery_id, '1')
        await session.waitForEvent('app_log', (l) => String(l).includes('[Main] 检测到第二实例启动，外部 BT 来源: true'))
        await page.waitForSelector('.bt-dialog', { timeout: 30_000 })
        assert.equal(await page.inputValue('textarea[aria-label="磁力链"]'), MAGNET, 'the dialog holds another magnet')

        // Closing the dialog confirms delivery 1; the same number again is stale.
        await page.click('.kit-dialog-footer >> text=取消')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })
        await until(() => session.sent.some((m) => m?.t === 'emit' && m.name === 'bt_external_source_consumed' && m.data === '1'),
          'the page confirming delivery 1')
        session.emit('bt_external_source_consumed', '1')
        await session.waitForEvent('app_log', (l) => String(l).includes('[Main] 忽略无效或过期的外部 BT 来源确认: "1"'))
        assert.equal(session.events('app_log').filter((e) => String(e.data).includes('忽略无效或过期')).length, 1,
          'the page\'s own confirmation was refused too')

        // A relative .torrent path resolves against the second launch's folder, not the first's.
        await writeFile(join(elsewhere, 'sub', 'show.torrent'), 'd4:infod4:name4:showee')
        const second = await secondLaunch(backend, elsewhere, ['sub/show.torrent'])
        assert.equal(second.code, 0, second.output)
        const torrent = await session.waitForEvent('open_bt_source', (d) => d?.kind === 'torrent')
        assert.equal(torrent.data.value, join(elsewhere, 'sub', 'show.torrent'))
        assert.equal(torrent.data.delivery_id, '2')
        assert.equal(session.events('open_bt_source').length, 2)
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })
})
