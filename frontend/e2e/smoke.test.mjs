// The built page in headless Chromium against the in-page fake backend:
// it starts without a page or console error, keeps theme and view mode
// over a reload, saves a limit chosen in the popover, shows app_log lines
// in the drawer, the aria2 toasts, and live totals from tasks_updated.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { installFakeBridge } from './fakeBridge.mjs'
import { launch, methodNames, serveDist, watchErrors } from './harness.mjs'
import { fnv1a32 } from '../scripts/fnv1a.mjs'

const MB = 1048576
let server
let browser
before(async () => {
  server = await serveDist()
  browser = await launch()
})
after(async () => {
  await browser?.close()
  await server?.close()
})

async function openPage(config = {}) {
  const page = await browser.context.newPage()
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, { methods: methodNames(), httpTasks: 40, btTasks: 6, ...config })
  await page.goto(server.url)
  await page.waitForSelector('.task-row')
  return { page, errors }
}

const sent = (page) => page.evaluate(() => window.__fake.sent)

describe('main window', () => {
  it('starts cleanly and hands over after the settings are loaded', async () => {
    const { page, errors } = await openPage()
    await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4')
    assert.match(await page.textContent('.app-footer'), /任务: 46/)
    const msgs = await sent(page)
    const ready = msgs.findIndex((m) => m.t === 'emit' && m.name === 'bt_external_source_ready')
    assert.ok(ready > 0, 'bt_external_source_ready is sent')
    const before = msgs.slice(0, ready).filter((m) => m.t === 'call').map((m) => m.b)
    for (const name of ['GetTasks', 'GetSettings']) {
      assert.ok(before.includes(fnv1a32(`qorv.App.${name}`)), `${name} is called before the hand-over`)
    }
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('keeps the theme and the view mode over a reload', async () => {
    const { page, errors } = await openPage()
    const wasDark = await page.evaluate(() => document.documentElement.classList.contains('p-dark'))
    await page.click('button[aria-label="切换主题"]')
    await page.click('button[aria-label="切换视图模式"]')
    await page.waitForSelector('.task-list.compact')
    await page.reload()
    await page.waitForSelector('.task-list.compact .task-row')
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('p-dark')), !wasDark)
    assert.equal(await page.getAttribute('html', 'data-theme'), wasDark ? 'light' : 'dark')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('a limit chosen in the speed popover reaches the backend settings', async () => {
    const { page, errors } = await openPage()
    await page.click('button[aria-label="设置普通下载与 BT 速度限制"]')
    const selects = page.locator('.kit-popover select')
    await selects.nth(0).selectOption(String(50 * MB))
    await page.waitForSelector('.toast:has-text("速度限制已更新")')
    await selects.nth(2).selectOption(String(100 * 1024))
    await page.waitForFunction(() => window.__fake.settings.bt_settings.max_upload_speed === 100 * 1024)
    const settings = await page.evaluate(() => window.__fake.settings)
    assert.equal(settings.speed_limit, 50 * MB)
    assert.equal(settings.bt_settings.max_upload_speed, 100 * 1024)
    assert.match(await page.textContent('.app-footer'), /限速: 普通 50 MB\/s · BT↑ 100 KB\/s/)
    // A custom BitTorrent upload of 0 is raised to 1 KB/s.
    await selects.nth(2).selectOption('custom')
    await page.fill('.kit-popover input[type=number]', '0')
    await page.click('button[aria-label="应用自定义速度限制"]')
    await page.waitForFunction(() => window.__fake.settings.bt_settings.max_upload_speed === 1024)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('app_log lines reach the drawer; aria2 events show their toasts', async () => {
    const { page, errors } = await openPage()
    await page.evaluate(() => {
      window.__fake.push('app_log', '2026/12/17 10:00:00 [FTP] 登录 ftp://user:xxxxx@127.0.0.1:2121/a.iso')
      window.__fake.push('app_log', '[Task] 下载完成')
    })
    await page.click('text=运行日志')
    await page.waitForSelector('.log-line')
    const lines = await page.locator('.log-content').allTextContents()
    assert.deepEqual(lines, ['[FTP] 登录 ftp://user:xxxxx@127.0.0.1:2121/a.iso', '[Task] 下载完成'])
    assert.match(await page.textContent('.kit-drawer'), /2 条条目/)
    await page.evaluate(() => window.__fake.push('aria2_task_exists', 'http://127.0.0.1:8080/dup.bin'))
    await page.waitForSelector('.toast:has-text("Aria2 RPC 拦截")')
    assert.match(await page.textContent('.toast:has-text("Aria2 RPC 拦截")'), /任务已存在，跳过添加:\s*http:\/\/127\.0\.0\.1:8080\/dup\.bin/)
    await page.evaluate(() => window.__fake.push('aria2_task_error', { url: 'http://127.0.0.1:9/x', error: '连接被拒绝' }))
    await page.waitForSelector('.toast:has-text("Aria2 RPC 创建失败")')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('the footer totals follow tasks_updated', async () => {
    const { page, errors } = await openPage({ httpTasks: 3, btTasks: 0, allRunning: true })
    await page.evaluate(() => {
      const t = window.__fake.tasks.map((x) => ({ ...x, speed: 1024 * 1024, status: 'downloading' }))
      window.__fake.push('tasks_updated', t)
    })
    await page.waitForFunction(() => document.querySelector('.app-footer')?.textContent?.includes('总速: 3 MB/s'))
    await page.evaluate(() => {
      const t = window.__fake.tasks.map((x, i) => ({ ...x, speed: 0, status: i === 0 ? 'downloading' : 'completed' }))
      window.__fake.push('tasks_updated', t)
    })
    await page.waitForFunction(() => /下载中: 1(?!\d)/.test(document.querySelector('.app-footer')?.textContent ?? ''))
    assert.doesNotMatch(await page.textContent('.app-footer'), /总速/)
    assert.deepEqual(errors, [])
    await page.close()
  })
})
