#!/usr/bin/env node
// Screenshots of the main window with the fake backend and a full list:
// 1280×800 and 1920×1080, light and dark, each view mode, the two popovers,
// the log drawer and a toast. Also a smoke check: no page or console error.
// Output: frontend/e2e/out/*.png
import { mkdir } from 'node:fs/promises'
import { resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { installFakeBridge } from './fakeBridge.mjs'
import { launch, methodNames, serveDist, watchErrors } from './harness.mjs'

const out = resolve(dirname(fileURLToPath(import.meta.url)), 'out')
await mkdir(out, { recursive: true })
const server = await serveDist()
const browser = await launch()
const failures = []
const config = { methods: methodNames(), httpTasks: 2400, btTasks: 12, speedLimit: 20 * 1048576, btUpload: 512 * 1024, update: true }

async function shot(name, { width, height, theme, view, act }) {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height })
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, config)
  await page.addInitScript(([t, v]) => {
    localStorage.setItem('qorv-theme', t)
    localStorage.setItem('qorv-view-mode', v)
  }, [theme, view])
  await page.goto(server.url)
  await page.waitForSelector('.task-row, .task-card')
  await page.evaluate(() => document.fonts.ready)
  for (let i = 0; i < 12; i++) {
    await page.evaluate((n) => window.__fake.push('app_log', `2026/12/17 10:${String(n).padStart(2, '0')}:00 [Task] 下载${n % 4 === 0 ? '失败' : '进行中'}: ftp://mirror:xxxxx@127.0.0.1:2121/pub/file-${n}.iso`), i)
  }
  // Lines as the backend sends them: its logger masks URL passwords.
  // The update toast and the others of the start fade before the shot.
  await page.evaluate(() => document.querySelectorAll('.toast .btn[aria-label="关闭"]').forEach((b) => b.click()))
  if (act) await act(page)
  await page.waitForTimeout(350)
  await page.screenshot({ path: resolve(out, `${name}.png`) })
  if (errors.length) failures.push(`${name}: ${errors.join('; ')}`)
  await page.close()
}

for (const [w, h] of [[1280, 800], [1920, 1080]]) {
  for (const theme of ['light', 'dark']) {
    await shot(`main-${w}x${h}-${theme}`, { width: w, height: h, theme, view: 'spacious' })
  }
}
const toEnd = async (p) => {
  await p.evaluate(() => { const s = document.querySelector('.task-scroller'); s.scrollTop = s.scrollHeight })
  await p.waitForTimeout(200)
}
await shot('bt-end-1280x800-light', { width: 1280, height: 800, theme: 'light', view: 'spacious', act: toEnd })
await shot('bt-end-1920x1080-dark', { width: 1920, height: 1080, theme: 'dark', view: 'compact', act: toEnd })
await shot('compact-1280x800-dark', { width: 1280, height: 800, theme: 'dark', view: 'compact' })
await shot('grid-1920x1080-light', { width: 1920, height: 1080, theme: 'light', view: 'grid' })
await shot('grid-1280x800-dark', { width: 1280, height: 800, theme: 'dark', view: 'grid' })
await shot('speed-popover-1280x800-light', { width: 1280, height: 800, theme: 'light', view: 'spacious', act: (p) => p.click('button[aria-label="设置普通下载与 BT 速度限制"]') })
await shot('concurrency-popover-1280x800-dark', { width: 1280, height: 800, theme: 'dark', view: 'spacious', act: (p) => p.click('button[aria-label="设置普通下载与 BT 并发限制"]') })
await shot('log-drawer-1280x800-dark', { width: 1280, height: 800, theme: 'dark', view: 'compact', act: (p) => p.click('text=运行日志') })
await shot('toast-1280x800-light', {
  width: 1280, height: 800, theme: 'light', view: 'spacious',
  act: async (p) => {
    await p.evaluate(() => window.__fake.push('aria2_task_exists', 'https://mirror.example.org/pub/ubuntu-24.04.1-desktop-amd64.iso'))
    await p.evaluate(() => window.__fake.push('aria2_task_error', { url: 'http://127.0.0.1:9/x', error: '连接被拒绝' }))
    await p.hover('button[aria-label="切换主题"]')
    await p.waitForTimeout(400)
  },
})
const openNewTask = async (p) => {
  await p.evaluate(() => {
    window.__fake.settings.save_path_history = ['/home/user/Downloads', '/mnt/data/iso']
    window.__fake.settings.default_save_path = '/home/user/Downloads'
    window.__fake.answers.ProbeURL = () => ({ file_name: 'debian-12.8.0-amd64-DVD-1.iso', content_length: 3994091520, resolved_ip: '198.51.100.7', resumable: true })
  })
  await p.click('.new-task-main')
  await p.waitForSelector('.nt-body')
  await p.fill('.url-text', 'https://cdimage.debian.org/debian-cd/current/amd64/iso-dvd/debian-12.8.0-amd64-DVD-1.iso')
  await p.click('text=探测链接')
  await p.waitForSelector('.probe-card')
}
await shot('new-task-1280x800-light', { width: 1280, height: 800, theme: 'light', view: 'spacious', act: openNewTask })
await shot('new-task-1920x1080-dark', { width: 1920, height: 1080, theme: 'dark', view: 'spacious', act: openNewTask })
await shot('new-task-drawer-1280x800-dark', {
  width: 1280, height: 800, theme: 'dark', view: 'spacious',
  act: async (p) => {
    await openNewTask(p)
    await p.click('button[aria-label="切换到右侧抽屉模式"]')
    await p.click('.nt-launchers >> text=HTTP标头')
  },
})
await shot('context-menu-1280x800-light', {
  width: 1280, height: 800, theme: 'light', view: 'spacious',
  act: (p) => p.click('.task-row >> nth=1', { button: 'right' }),
})
await shot('selection-1280x800-dark', {
  width: 1280, height: 800, theme: 'dark', view: 'compact',
  act: async (p) => {
    await p.click('.task-row >> nth=1')
    await p.click('.task-row >> nth=4', { modifiers: ['Shift'] })
    await p.fill('.search-input', '*.iso')
  },
})
await browser.close()
await server.close()
if (failures.length) {
  console.error(failures.join('\n'))
  process.exit(1)
}
console.log(`screenshots written to ${out}`)
