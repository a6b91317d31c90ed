// The settings dialog on the real backend: a saved setting takes effect
// without a restart. The aria2 server switched on with a token answers
// JSON-RPC and shows its dot; the extension API switched on with a blank
// token is refused before anything is saved, a takeover pattern the
// backend's RE2 refuses is refused with its message, and with a token the
// saved rule reaches the extension API; a file category routes a new download
// into its folder; the BitTorrent download limit slows a running download
// from a local seeder; the factory reset ends the program and removes its
// files.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { access, readdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import {
  callBridge, extensionRequest, freePort, launchBrowser, openPage, rpcCall, seedTorrent, serveFile, startBackend,
  withFailureArtifacts,
} from './harness.mjs'
import { makeTorrent } from './torrents.mjs'
import { fnv1a32 } from '../../scripts/fnv1a.mjs'

const KiB = 1024
const MiB = 1024 * KiB
let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

const SAVE_ID = fnv1a32('qorv.App.SaveSettings')
const DIALOG = '.kit-dialog[aria-label="全局设置"]'
/** No page error and no console error, but for the ones a test brought about (`expected`). */
const noErrors = (session, expected = []) =>
  assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l) && !expected.some((re) => re.test(l))), [])
const addTorrentOverRpc = async (backend, torrent) =>
  rpcCall(backend, 'aria2.addTorrent', [(await readFile(torrent)).toString('base64'), [], { dir: backend.dirs.downloads }])
const exists = (path) => access(path).then(() => true, () => false)

async function until(check, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const v = await check()
    if (v) return v
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, 100))
  }
}

async function ready(page) {
  await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
}

async function openSettings(page, tab) {
  await page.click('button[aria-label="设置"]')
  await page.waitForSelector(`${DIALOG} .set-panel .set-section`, { timeout: 30_000 })
  if (tab) await page.click(`${DIALOG} .set-tab:has-text("${tab}")`)
}

async function saveSettings(page) {
  await page.click(`${DIALOG} .kit-dialog-footer .btn.primary`)
  await page.waitForSelector('.toast:has-text("保存成功")', { timeout: 30_000 })
  await page.waitForSelector(DIALOG, { state: 'detached', timeout: 30_000 })
  // Toasts sit over the bottom right of a dialog opened next; a user closes them.
  await page.click('.toast:has-text("保存成功") button[aria-label="关闭"]')
}

/** A number field of the dialog commits on change, as a user's Tab out does. */
async function setNumber(page, label, value) {
  const field = page.locator(`${DIALOG} input[aria-label="${label}"]`)
  await field.fill(String(value))
  await field.dispatchEvent('change')
}

describe('settings dialog on the real backend', () => {
  it('the aria2 server switched on with a token answers JSON-RPC and shows its running dot', async () => {
    const backend = await startBackend({ settings: { aria2_rpc_enabled: false, aria2_rpc_token: '' } })
    const session = await openPage(backend, { browser })
    const { page } = session
    try {
      await withFailureArtifacts('settings-aria2', session, async () => {
        await ready(page)
        await assert.rejects(fetch(backend.rpc.url, { method: 'POST', body: '{}' }), 'nothing listens before the save')
        await openSettings(page, 'Aria2 RPC')
        assert.equal(await page.locator(`${DIALOG} .set-tab .set-dot`).count(), 0)
        await page.click(`${DIALOG} button[aria-label="启用 Aria2 RPC 兼容服务"]`)
        await page.fill(`${DIALOG} input[aria-label="鉴权 Token"]`, 'token-from-the-dialog')
        await saveSettings(page)

        backend.rpc.token = 'token-from-the-dialog'
        const version = await until(() => rpcCall(backend, 'aria2.getVersion').catch(() => null), 'the JSON-RPC answer')
        assert.equal(typeof version.version, 'string')
        await openSettings(page, 'Aria2 RPC')
        await page.waitForSelector(`${DIALOG} .set-tab:has-text("Aria2 RPC") .set-dot`, { timeout: 15_000 })
        assert.match(await page.textContent(`${DIALOG} .set-state`), new RegExp(`运行中 · 端口 ${backend.rpc.port}`))
        assert.equal((await callBridge(session, 'qorv.App.GetSettings')).aria2_rpc_token, 'token-from-the-dialog')
        noErrors(session)
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })

  it('the extension API with a blank token is refused on its tab; a pattern RE2 refuses shows the backend\'s message; a saved takeover rule reaches GET /ext/v1/settings', async () => {
    const backend = await startBackend({ settings: { extension_api_enabled: false, extension_api_token: '' } })
    const session = await openPage(backend, { browser })
    const { page } = session
    try {
      await withFailureArtifacts('settings-extension', session, async () => {
        await ready(page)
        await openSettings(page, '浏览器扩展')
        await page.click(`${DIALOG} button[aria-label="启用浏览器扩展私有接口"]`)
        // Saved from another tab: the dialog goes back to the token.
        await page.click(`${DIALOG} .set-tab:has-text("常规设置")`)
        await page.click(`${DIALOG} .kit-dialog-footer .btn.primary`)
        await page.waitForSelector('.toast:has-text("需要鉴权 Token")', { timeout: 30_000 })
        assert.equal(await page.getAttribute(`${DIALOG} .set-tab:has-text("浏览器扩展")`, 'aria-selected'), 'true')
        assert.equal(await page.getAttribute(`${DIALOG} input[aria-label="鉴权 Token"]`, 'aria-invalid'), 'true')
        assert.equal(session.sent.filter((m) => m?.t === 'call' && m.b === SAVE_ID).length, 0)
        assert.equal((await callBridge(session, 'qorv.App.GetSettings')).extension_api_enabled, false)

        // The warning sits over the dialog's buttons at this size; a user closes it.
        await page.click('.toast:has-text("需要鉴权 Token") button[aria-label="关闭"]')
        await page.fill(`${DIALOG} input[aria-label="鉴权 Token"]`, 'ext-token-from-the-dialog')
        const whitelist = page.locator(`${DIALOG} .takeover-list`, { hasText: '启用白名单' })
        await whitelist.locator('button:has-text("添加规则")').click()
        await whitelist.locator('button[aria-label="启用白名单"]').click()
        await whitelist.locator('input[aria-label="规则名称"]').fill('接管安装镜像')
        await whitelist.locator('select[aria-label="匹配目标"]').selectOption('file_name')
        await whitelist.locator('select[aria-label="匹配方式"]').selectOption('wildcard')
        // A pattern the browser takes but the backend's RE2 does not: the
        // backend's word stands, with its own message.
        await whitelist.locator('select[aria-label="匹配方式"]').selectOption('regex')
        await whitelist.locator('input[aria-label="匹配值"]').fill('(?=setup).*\\.iso')
        await page.click(`${DIALOG} .kit-dialog-footer .btn.primary`)
        const refused = page.locator('.toast:has-text("保存失败")')
        await refused.waitFor({ timeout: 30_000 })
        assert.match(await refused.textContent(), /正则无效/)
        await refused.locator('button[aria-label="关闭"]').click()
        assert.equal((await callBridge(session, 'qorv.App.GetSettings')).extension_api_enabled, false)

        await whitelist.locator('select[aria-label="匹配方式"]').selectOption('wildcard')
        await whitelist.locator('input[aria-label="匹配值"]').fill('*.iso,*.img')
        await saveSettings(page)

        backend.ext.token = 'ext-token-from-the-dialog'
        const res = await until(async () => {
          const r = await extensionRequest(backend, 'GET', '/ext/v1/settings').catch(() => null)
          return r?.status === 200 ? r : null
        }, 'the extension API')
        const filter = res.json.takeover_filter
        assert.equal(filter.whitelist_enabled, true)
        assert.deepEqual(filter.whitelist.map((r) => [r.name, r.target, r.operator, r.value, r.enabled]), [['接管安装镜像', 'file_name', 'wildcard', '*.iso,*.img', true]])
        assert.deepEqual(filter.blacklist, [])
        // The dialog logs the refused save as it shows it.
        noErrors(session, [/^error: \[Settings\] 保存失败: BridgeError: 白名单第 1 条规则正则无效/])
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })

  it('a file category made in the dialog routes a new download into its folder', async () => {
    const file = await serveFile({ size: 48 * KiB, name: 'report.qorvtest' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    const sorted = join(backend.dirs.downloads, 'sorted by category')
    try {
      await withFailureArtifacts('settings-category', session, async () => {
        await ready(page)
        await openSettings(page, '文件分类')
        await page.click(`${DIALOG} button[aria-label="启用文件分类"]`)
        await page.click(`${DIALOG} button:has-text("添加分类")`)
        await page.fill(`${DIALOG} input[aria-label="分类名称"]`, '测试报告')
        await page.fill(`${DIALOG} input[aria-label="默认目录"]`, sorted)
        // A new category comes with one rule to fill in.
        await page.click(`${DIALOG} .set-editor button[aria-label="编辑规则"]`)
        await page.fill(`${DIALOG} .rule-editor input[aria-label="规则名称"]`, '报告文件')
        await page.selectOption(`${DIALOG} .rule-editor select[aria-label="条件目标"]`, 'extension')
        await page.selectOption(`${DIALOG} .rule-editor select[aria-label="匹配方式"]`, 'equals')
        await page.fill(`${DIALOG} .rule-editor input[aria-label="条件值"]`, 'qorvtest')
        await page.click(`${DIALOG} button:has-text("保存规则")`)
        await page.click(`${DIALOG} button:has-text("保存分类")`)
        await saveSettings(page)

        await page.click('.new-task-main')
        await page.waitForSelector('.nt-body')
        await page.fill('.url-text', file.url)
        await page.click('.kit-dialog-footer .btn.primary:has-text("开始下载")')
        await page.locator('.task-row', { hasText: 'report.qorvtest' }).locator('.tag:has-text("已完成")').waitFor({ timeout: 120_000 })
        assert.ok(await exists(join(sorted, 'report.qorvtest')), 'the file is not in the category folder')
        assert.ok(!(await exists(join(backend.dirs.downloads, 'report.qorvtest'))))
        const [task] = await callBridge(session, 'qorv.App.GetTasks')
        assert.equal(task.category_name, '测试报告')
        noErrors(session)
      })
    } finally {
      await session.close()
      await backend.stop()
      await file.close()
    }
  })

  it('the BitTorrent download limit saved in the dialog slows a running download from a local seeder', async () => {
    const btPort = await freePort()
    const backend = await startBackend({ settings: { bt_settings: { listen_port: btPort, enable_utp: false, max_download_speed: 0 } } })
    const session = await openPage(backend, { browser })
    const { page } = session
    // 24 MiB served at 1 MiB/s: the download runs for many seconds unless slowed.
    const torrent = await makeTorrent(backend.dirs.root, 'big-show', { files: { 'big.bin': Buffer.alloc(24 * MiB, 3) } })
    let seeder = null
    const LIMIT = 64 * KiB
    try {
      await withFailureArtifacts('settings-bt-limit', session, async () => {
        await ready(page)
        await addTorrentOverRpc(backend, torrent.path)
        seeder = await seedTorrent(torrent.path, torrent.dataRoot, { peerPort: btPort, bytesPerSecond: MiB })
        // The task's records, tick by tick, from both BitTorrent task events.
        const records = (from = 0) => session.received.slice(from).filter((m) => m.t === 'ev').flatMap((m) => {
          if (m.name === 'bt_task_updated') return [m.data]
          return m.name === 'bt_tasks_updated' && Array.isArray(m.data) ? m.data : []
        }).filter((t) => t?.name === 'big-show')
        const speeds = (from) => records(from).map((t) => Number(t.download_speed) || 0)
        // Running well above the limit first.
        await until(() => speeds().some((v) => v > 4 * LIMIT), 'the download to run', 60_000)

        await openSettings(page, 'BT / 磁力链')
        await setNumber(page, '全局下载限速', LIMIT / KiB)
        await saveSettings(page)
        assert.equal((await callBridge(session, 'qorv.App.GetSettings')).bt_settings.max_download_speed, LIMIT)

        // Then, past what was in flight, eight seconds of the backend's clock
        // average near the limit (single ticks come in bursts around it).
        const saved = session.received.length
        const at = (t) => Date.parse(t.updated_time)
        const [from, to] = await until(() => {
          const after = records(saved)
          const start = after.length > 0 ? after.find((t) => at(t) >= at(after[0]) + 3000) : undefined
          const end = start && after.find((t) => at(t) >= at(start) + 8000)
          return end && [start, end]
        }, 'eight seconds under the limit', 60_000)
        const average = ((to.selected_completed - from.selected_completed) * 1000) / (at(to) - at(from))
        assert.ok(average <= 3 * LIMIT, `${Math.round(average)} B/s under a limit of ${LIMIT}; rates ${speeds(saved).map(Math.round).join(', ')}`)
        const [task] = await callBridge(session, 'qorv.App.BTGetTasks')
        assert.equal(task.status, 'downloading')
        noErrors(session)
      })
    } finally {
      await session.close()
      await backend.stop()
      await seeder?.close()
    }
  })

  it('the factory reset ends the program and removes the settings, the task list and the stored torrents, not the downloads', async () => {
    const file = await serveFile({ size: 16 * KiB, name: 'kept.bin' })
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    const appDir = join(backend.dirs.config, 'Qorv')
    try {
      await withFailureArtifacts('settings-reset', session, async () => {
        await ready(page)
        await rpcCall(backend, 'aria2.addUri', [[file.url], { dir: backend.dirs.downloads }])
        await session.waitForEvent('task_updated', (t) => t?.url === file.url && t.status === 'completed', 60_000)
        const torrent = await makeTorrent(backend.dirs.root, 'stored-show', { files: { 'a.bin': Buffer.alloc(64 * KiB, 1) } })
        await addTorrentOverRpc(backend, torrent.path)
        const removed = [join(appDir, 'qorv_settings.json'), join(appDir, 'qorv_tasks.db'), join(appDir, 'bt', 'metainfo')]
        await until(async () => (await Promise.all(removed.map(exists))).every(Boolean), `${removed.join(', ')} to exist`)

        await openSettings(page)
        await page.click(`${DIALOG} button:has-text("重置")`)
        await page.click('button:has-text("确认重置")')
        assert.deepEqual(await backend.exited, { code: 0, signal: null })
        for (const path of removed) assert.ok(!(await exists(path)), `${path} is still there`)
        assert.ok(await exists(join(backend.dirs.downloads, 'kept.bin')), 'a downloaded file went with the reset')
        assert.ok(!(await readdir(appDir)).includes('qorv_tasks.db-lock'))
      })
    } finally {
      await session.close().catch(() => {})
      await backend.stop()
      await file.close()
    }
  })
})
