#!/usr/bin/env node
// Screenshots of the settings dialog with the fake backend: each tab at
// 1280×800 (light) and a few at 1920×1080 (dark), plus a smoke check that
// no page or console error occurs. Output: frontend/e2e/out/settings-*.png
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
const config = { methods: methodNames(), httpTasks: 40, btTasks: 4, update: true }

// Richer settings than the main-window fake holds, and the statistics.
function enrich() {
  const f = window.__fake
  Object.assign(f.settings, {
    default_save_path: '/home/user/Downloads', default_threads: 16, disk_cache_size: 512, tls_fingerprint: 'chrome',
    save_path_history: ['/home/user/Downloads', '/mnt/data/ISO', '/home/user/视频'], enable_file_categories: true,
    proxy_presets: [{ name: '公司代理', type: 1, address: '10.0.0.2', port: 8080 }, { name: '本地 SOCKS', type: 2, address: '127.0.0.1', port: 1080 }],
    http_presets: [{ name: 'GitHub', user_agent: '', no_user_agent: false, referer: '', referer_from_url: true, cookie: '', raw_headers: '' }],
    aria2_rpc_enabled: true, aria2_rpc_listen_ip: '127.0.0.1', aria2_rpc_port: 6800, aria2_rpc_token: 'secret',
    extension_api_enabled: false, extension_api_port: 6801, extension_api_token: '',
    extension_takeover_filter: { schema_version: 1, list_order: ['whitelist', 'blacklist'], whitelist_enabled: true, blacklist_enabled: false,
      whitelist: [{ id: 'a', name: '允许接管 ZIP 文件', enabled: true, target: 'extension', operator: 'equals', value: 'zip,7z', case_sensitive: false }], blacklist: [] },
  })
  f.settings.bt_settings = { ...f.settings.bt_settings, listen_ip: '::1', ip_blocklist_path: '/home/user/blocklist.p2p', global_trackers: ['udp://tracker.example.org:1337/announce'] }
}

async function shot(name, { width, height, theme, tab, act }) {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height })
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, config)
  await page.addInitScript(enrich)
  await page.addInitScript((t) => localStorage.setItem('qorv-theme', t), theme)
  await page.goto(server.url)
  await page.waitForSelector('.task-row, .task-card')
  await page.evaluate(() => document.fonts.ready)
  await page.evaluate(() => document.querySelectorAll('.toast .btn[aria-label="关闭"]').forEach((b) => b.click()))
  await page.click('button[aria-label="设置"]')
  await page.waitForSelector('.set-panel .set-section, .set-panel .about')
  if (tab) await page.click(`.set-tab:has-text("${tab}")`)
  if (act) await act(page)
  await page.waitForTimeout(300)
  await page.screenshot({ path: resolve(out, `settings-${name}.png`) })
  if (errors.length) failures.push(`${name}: ${errors.join('; ')}`)
  await page.close()
}

const tabs = [['general', null], ['bt', 'BT / 磁力链'], ['paths', '保存路径 预设'], ['categories', '文件分类'], ['http', 'HTTP标头 预设'], ['proxy', '代理 预设'],
  ['ip', 'IP覆盖 预设'], ['ftp', 'FTP 预设'], ['aria2', 'Aria2 RPC'], ['extension', '浏览器扩展'], ['about', '关于']]
for (const [name, tab] of tabs) await shot(`${name}-1280x800-light`, { width: 1280, height: 800, theme: 'light', tab })
await shot('bt-1920x1080-dark', { width: 1920, height: 1080, theme: 'dark', tab: 'BT / 磁力链' })
await shot('extension-1920x1080-dark', { width: 1920, height: 1080, theme: 'dark', tab: '浏览器扩展', act: (p) => p.click('text=添加规则 >> nth=0') })
await shot('category-editor-1280x800-dark', { width: 1280, height: 800, theme: 'dark', tab: '文件分类', act: async (p) => { await p.click('text=添加分类'); await p.click('.set-editor >> text=添加规则') } })
await shot('proxy-editor-blocks-1280x800-light', { width: 1280, height: 800, theme: 'light', tab: '代理 预设', act: async (p) => { await p.click('text=添加预设'); await p.click('.kit-dialog-footer >> text=保存') } })
await shot('token-check-1280x800-light', { width: 1280, height: 800, theme: 'light', tab: '浏览器扩展', act: async (p) => {
  await p.click('button[aria-label="启用浏览器扩展私有接口"]'); await p.click('.kit-dialog-footer >> text=保存') } })
await browser.close()
await server.close()
if (failures.length) {
  console.error(failures.join('\n'))
  process.exit(1)
}
console.log(`screenshots written to ${out}`)
