#!/usr/bin/env node
// Screenshots of the details and BitTorrent dialogs with the fake backend,
// 1280×800 and 1920×1080, light and dark. Also a check that peer-supplied
// markup stays text: no page or console error, no injected element.
// Output: frontend/e2e/out/dialog-*.png
import { mkdir } from 'node:fs/promises'
import { resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { installFakeBridge } from './fakeBridge.mjs'
import { installDialogFakes } from './dialogFakes.mjs'
import { launch, methodNames, serveDist, watchErrors } from './harness.mjs'

const out = resolve(dirname(fileURLToPath(import.meta.url)), 'out')
await mkdir(out, { recursive: true })
const server = await serveDist()
const browser = await launch()
const failures = []
const config = { methods: methodNames(), httpTasks: 6, btTasks: 4 }

// QORV_SHOTS=text takes only the shots whose names contain it.
const only = process.env.QORV_SHOTS ?? ''

async function shot(name, { width, height, theme, act }) {
  if (only && !name.includes(only)) return
  const page = await browser.context.newPage()
  await page.setViewportSize({ width, height })
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, config)
  await page.addInitScript(installDialogFakes, config)
  await page.addInitScript((t) => localStorage.setItem('qorv-theme', t), theme)
  await page.goto(server.url)
  await page.waitForSelector('.task-row')
  await page.evaluate(() => document.fonts.ready)
  await page.evaluate(() => document.querySelectorAll('.toast .btn[aria-label="关闭"]').forEach((b) => b.click()))
  await act(page)
  await page.waitForTimeout(400)
  await page.screenshot({ path: resolve(out, `dialog-${name}.png`) })
  if (await page.$('img[src="x"]')) failures.push(`${name}: peer-supplied markup became an element`)
  if (errors.length) failures.push(`${name}: ${errors.join('; ')}`)
  await page.close()
}

const row = (p, text) => p.locator('.task-row', { hasText: text }).first()
// "任务详情" from the context menu where the list has one, else a double click.
const details = (text, view) => async (p) => {
  await row(p, text).click({ button: 'right' })
  const item = p.locator('text=任务详情')
  if (await item.count()) await item.first().click()
  else await row(p, text).dblclick()
  await p.waitForSelector('.task-details')
  if (view) await p.click(`.dt-views button:text-is("${view}")`)
  await p.waitForTimeout(300)
}
const newBT = async (p) => {
  await p.click('button[aria-label="选择任务类型"]')
  await p.click('text=BT/磁力链')
  await p.waitForSelector('.bt-dialog')
}
const btFiles = async (p) => {
  await newBT(p)
  await p.fill('textarea[aria-label="磁力链"]', 'magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056&dn=bbb')
  await p.click('text=获取元数据')
  await p.waitForSelector('.bt-file-row')
}

for (const [w, h] of [[1280, 800], [1920, 1080]]) {
  for (const theme of ['light', 'dark']) {
    const size = `${w}x${h}-${theme}`
    await shot(`bt-overview-${size}`, { width: w, height: h, theme, act: details('Big Buck Bunny') })
    await shot(`bt-peers-${size}`, { width: w, height: h, theme, act: details('Big Buck Bunny', '节点') })
    await shot(`bt-pieces-${size}`, { width: w, height: h, theme, act: details('Big Buck Bunny', '分片') })
    await shot(`http-${size}`, { width: w, height: h, theme, act: async (p) => {
      await details('LibreOffice')(p)
      await p.click('text=计算校验值')
    } })
    await shot(`bt-properties-${size}`, { width: w, height: h, theme, act: async (p) => {
      // A paused task: a seeding one's properties are locked.
      await row(p, '开源数据集合集 Vol.4').click({ button: 'right' })
      await p.locator('.context-menu >> text=属性').first().click()
      await p.waitForSelector('.bt-dialog')
    } })
    await shot(`new-bt-source-${size}`, { width: w, height: h, theme, act: newBT })
    await shot(`new-bt-files-${size}`, { width: w, height: h, theme, act: btFiles })
    await shot(`new-bt-tree-${size}`, { width: w, height: h, theme, act: async (p) => {
      await btFiles(p)
      await p.click('text=目录树')
    } })
    await shot(`new-bt-options-${size}`, { width: w, height: h, theme, act: async (p) => {
      await btFiles(p)
      await p.click('text=下一步')
    } })
  }
}
await browser.close()
await server.close()
if (failures.length) {
  console.error(failures.join('\n'))
  process.exit(1)
}
console.log(`screenshots written to ${out}`)
