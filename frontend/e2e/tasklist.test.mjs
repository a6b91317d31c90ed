// The task list and the HTTP/FTP task dialog in headless Chromium against
// the in-page fake backend: virtual scrolling keeps the drawn rows bounded,
// the sidebar counts, "全部暂停" pauses queued entries first, the wildcard
// search, removing with the files, and the dialog's single, batch and
// duplicate submits.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { installFakeBridge } from './fakeBridge.mjs'
import { launch, methodNames, serveDist, watchErrors } from './harness.mjs'
import { fnv1a32 } from '../scripts/fnv1a.mjs'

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

const names = new Map(methodNames().map((n) => [fnv1a32(`qorv.App.${n}`), n]))

async function openPage(config = {}) {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1280, height: 800 })
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, { methods: methodNames(), httpTasks: 40, btTasks: 6, ...config })
  await page.goto(server.url)
  await page.waitForSelector('.task-row')
  return { page, errors }
}

/** The calls the page sent, as [method, args]. */
async function calls(page, ...methods) {
  const sent = await page.evaluate(() => window.__fake.sent)
  return sent.filter((m) => m.t === 'call').map((m) => [names.get(m.b) ?? String(m.n).replace(/^qorv\.App\./, ''), m.a ?? []])
    .filter(([name]) => methods.length === 0 || methods.includes(name))
}

describe('task list', () => {
  it('draws a bounded number of rows while scrolling 500 tasks from top to bottom', async () => {
    const { page, errors } = await openPage({ httpTasks: 490, btTasks: 10 })
    const seen = await page.evaluate(async () => {
      const s = document.querySelector('.task-scroller')
      const counts = []
      for (let top = 0; top <= s.scrollHeight; top += 700) {
        s.scrollTop = top
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
        counts.push(document.querySelectorAll('.task-row').length)
      }
      s.scrollTop = s.scrollHeight
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      const ids = [...document.querySelectorAll('.task-row')].map((r) => r.dataset.id)
      return { counts, ids, height: s.clientHeight }
    })
    const bound = Math.ceil(seen.height / 48) + 2 * 3 + 1
    assert.ok(seen.counts.length > 20, 'the list scrolled')
    for (const n of seen.counts) assert.ok(n > 0 && n <= bound, `${n} rows drawn (bound ${bound})`)
    // Newest first: the oldest HTTP task is the last row.
    assert.ok(seen.ids.includes('1734400000000000000'), 'the bottom of the list is reached')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('counts each status group, and the type filter narrows the counts', async () => {
    const { page, errors } = await openPage({ httpTasks: 50, btTasks: 12 })
    const { http, bt } = await page.evaluate(() => ({ http: window.__fake.tasks.map((t) => t.status), bt: window.__fake.bt.map((t) => t.status) }))
    const groups = { downloading: ['fetching_metadata', 'checking', 'downloading', 'stopping'], seeding: ['seeding'], queued: ['queued', 'probing', 'merging'], completed: ['completed'], paused: ['paused'], failed: ['failed', 'delete_failed'] }
    const count = (list, g) => list.filter((s) => groups[g].includes(s)).length
    const shown = async () => Object.fromEntries(await page.$$eval('.side-item[data-group]', (els) => els.map((e) => [e.dataset.group, Number(e.querySelector('.count')?.textContent ?? 0)])))
    const all = await shown()
    assert.equal(all.all, http.length + bt.length)
    for (const g of Object.keys(groups)) assert.equal(all[g], count(http, g) + count(bt, g), g)
    await page.click('.type-btn:has-text("BT 任务")')
    const onlyBT = await shown()
    assert.equal(onlyBT.all, bt.length)
    for (const g of Object.keys(groups)) assert.equal(onlyBT[g], count(bt, g), g)
    await page.click('.side-item[data-group="seeding"]')
    assert.equal(await page.locator('.task-row').count(), count(bt, 'seeding'))
    assert.match(await page.textContent('.batch-count'), new RegExp(`^${count(bt, 'seeding')} 个做种中$`))
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('"全部暂停" pauses the queued entries first', async () => {
    const { page, errors } = await openPage({ httpTasks: 24, btTasks: 0 })
    const queued = await page.evaluate(() => window.__fake.tasks.filter((t) => t.status === 'queued').map((t) => t.id))
    const running = await page.evaluate(() => window.__fake.tasks.filter((t) => t.status === 'downloading').map((t) => t.id))
    await page.click('button:has-text("全部暂停")')
    await page.waitForSelector('.toast:has-text("批量操作")')
    const paused = (await calls(page, 'PauseTask')).map(([, a]) => a[0])
    assert.deepEqual(paused.slice(0, queued.length).sort(), [...queued].sort())
    assert.deepEqual(paused.slice(queued.length).sort(), [...running].sort())
    assert.match(await page.textContent('.toast:has-text("批量操作")'), new RegExp(`已暂停 ${queued.length + running.length} 个任务`))
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('searches with wildcards; a "(" neither throws nor matches everything', async () => {
    const { page, errors } = await openPage({ httpTasks: 30, btTasks: 0 })
    await page.fill('.search-input', '*.iso')
    const isoNames = await page.$$eval('.task-row .name', (els) => els.map((e) => e.textContent))
    assert.ok(isoNames.length > 0 && isoNames.every((n) => n.includes('.iso')), isoNames.join(', '))
    await page.fill('.search-input', 'ubuntu-24.04.1-desktop-amd64(')
    await page.waitForSelector('.task-empty')
    await page.fill('.search-input', 'k?rnel')
    assert.ok((await page.$$eval('.task-row .name', (els) => els.map((e) => e.textContent))).every((n) => n.startsWith('kernel')))
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('selects by click, Ctrl, Shift range and rubber band; the type filter clears the selection', async () => {
    const { page, errors } = await openPage({ httpTasks: 30, btTasks: 4 })
    const selected = () => page.$$eval('.task-row.selected', (els) => els.map((e) => e.dataset.id))
    const ids = await page.$$eval('.task-row', (els) => els.map((e) => e.dataset.id))
    await page.click('.task-row >> nth=1')
    await page.click('.task-row >> nth=4', { modifiers: ['Shift'] })
    assert.deepEqual(await selected(), ids.slice(1, 5))
    await page.click('.task-row >> nth=2', { modifiers: ['Control'] })
    assert.deepEqual(await selected(), [ids[1], ids[3], ids[4]])
    assert.match(await page.textContent('.batch-selected'), /已选 3 项/)
    assert.equal(await page.locator('.batch-bar button:has-text("暂停选定")').count(), 1)
    // A band from the empty space below a short list, up across its last three rows.
    await page.fill('.search-input', '.xz')
    const shownIds = await page.$$eval('.task-row', (els) => els.map((e) => e.dataset.id))
    assert.ok(shownIds.length >= 3 && shownIds.length < 12, `${shownIds.length} rows`)
    const box = await page.locator('.task-scroller').boundingBox()
    const last = await page.locator('.task-row').last().boundingBox()
    const third = await page.locator('.task-row').nth(shownIds.length - 3).boundingBox()
    await page.mouse.move(box.x + 300, last.y + last.height + 40)
    await page.mouse.down()
    await page.mouse.move(box.x + 310, last.y + last.height + 30, { steps: 2 })
    await page.mouse.move(box.x + 360, third.y + 10, { steps: 5 })
    await page.mouse.up()
    assert.deepEqual(await selected(), shownIds.slice(-3))
    // A plain click on empty space clears the selection.
    await page.mouse.click(box.x + 300, last.y + last.height + 40)
    assert.deepEqual(await selected(), [])
    await page.click('.task-row >> nth=0')
    await page.fill('.search-input', '')
    assert.equal((await selected()).length, 1)
    await page.click('.type-btn:has-text("BT 任务")')
    assert.deepEqual(await selected(), [])
    assert.equal(await page.locator('.batch-selected').count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('shows a server-given name as text, not as markup, and redraws its row as the record changes', async () => {
    const { page, errors } = await openPage({ httpTasks: 2, btTasks: 0 })
    const name = '<img src=x onerror="window.__owned=1"><b>bold</b>.iso'
    await page.evaluate((n) => window.__fake.push('task_updated', { ...window.__fake.tasks[0], file_name: n, url: `http://127.0.0.1/${n}` }), name)
    await page.waitForFunction((n) => [...document.querySelectorAll('.task-row .name')].some((e) => e.textContent === n), name)
    assert.equal(await page.locator('.task-row img, .task-row b').count(), 0)
    assert.equal(await page.evaluate(() => window.__owned), undefined)
    // The same record completing redraws every part of its row.
    const id = await page.evaluate(() => window.__fake.tasks[0].id)
    await page.evaluate((n) => window.__fake.push('task_updated', { ...window.__fake.tasks[0], file_name: n, status: 'downloading', downloaded: 0, total_size: 2048, speed: 10 }), name)
    await page.locator(`.task-row[data-id="${id}"]:has-text("0 B / 2 KB (0%)")`).waitFor()
    await page.evaluate((n) => window.__fake.push('task_updated', { ...window.__fake.tasks[0], file_name: n, status: 'completed', downloaded: 2048, total_size: 2048, speed: 0 }), name)
    await page.locator(`.task-row[data-id="${id}"]:has-text("总大小: 2 KB")`).waitFor()
    assert.doesNotMatch(await page.textContent(`.task-row[data-id="${id}"]`), /0 B \/ 2 KB/)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('removes a task with its files through the dialog', async () => {
    const { page, errors } = await openPage({ httpTasks: 5, btTasks: 0 })
    const row = page.locator('.task-row').first()
    const id = await row.getAttribute('data-id')
    await row.locator('button[aria-label="移除任务"]').click()
    await page.waitForSelector('.kit-dialog:has-text("确认移除")')
    await page.check('.remove-files input')
    await page.click('.kit-dialog .btn.danger:has-text("移除")')
    await page.waitForSelector('.toast:has-text("已删除所有文件")')
    assert.deepEqual(await calls(page, 'DeleteTask'), [['DeleteTask', [id, true]]])
    assert.equal(await page.locator(`.task-row[data-id="${id}"]`).count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })
})

async function openDialog(page, text) {
  await page.click('.new-task-main')
  await page.waitForSelector('.nt-body')
  await page.fill('.url-text', text)
}

describe('new task dialog', () => {
  it('one URL with "开始下载" is created with its config and started', async () => {
    const { page, errors } = await openPage({ httpTasks: 3, btTasks: 0 })
    await page.evaluate(() => {
      window.__fake.settings.default_save_path = '/srv/dl'
      window.__fake.answers.CreateTask = (url, path) => ({ id: '99', url, path, file_name: 'one.bin', total_size: 0, downloaded: 0, status: 'paused', speed: 0, eta: 0, created_time: new Date().toISOString() })
    })
    await openDialog(page, 'http://127.0.0.1:9/one.bin')
    await page.click('.kit-dialog-footer .btn.primary:has-text("开始下载")')
    await page.waitForSelector('.toast:has-text("任务已开始")')
    const sent = await calls(page, 'CreateTask', 'StartTask')
    assert.deepEqual(sent.map(([n, a]) => [n, a[0], a[1]]), [['CreateTask', 'http://127.0.0.1:9/one.bin', '/srv/dl'], ['StartTask', '99', undefined]])
    assert.equal(sent[0][1][2].url, 'http://127.0.0.1:9/one.bin')
    await page.waitForSelector('.nt-body', { state: 'detached' })
    assert.equal(await page.locator('.task-row[data-id="99"]').count(), 1)
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('three URLs where the second streams: nothing is created and line 2 is named', async () => {
    const { page, errors } = await openPage({ httpTasks: 3, btTasks: 0 })
    await page.evaluate(() => {
      window.__fake.settings.default_save_path = '/srv/dl'
      window.__fake.answers.ProbeURL = (url) => ({ content_length: url.endsWith('/2') ? 0 : 1000 })
    })
    await openDialog(page, 'http://127.0.0.1:9/1\nhttp://127.0.0.1:9/2\nhttp://127.0.0.1:9/3')
    await page.click('.kit-dialog-footer .btn:has-text("添加任务")')
    await page.waitForSelector('.toast:has-text("1 个链接验证失败")')
    assert.match(await page.textContent('.toast:has-text("1 个链接验证失败")'), /未添加任何任务\s*无法获取文件大小（流式传输，仅支持单任务模式）：第 2 行/)
    assert.equal((await calls(page, 'ProbeURL')).length, 3)
    assert.deepEqual(await calls(page, 'CreateTask', 'CreateTaskWithMeta'), [])
    assert.equal(await page.locator('.nt-body').count(), 1, 'the dialog stays open')
    assert.deepEqual(errors, [])
    await page.close()
  })

  it('a URL that already has a task reveals it instead: filters reset, the row selected and scrolled to the centre', async () => {
    const { page, errors } = await openPage({ httpTasks: 300, btTasks: 0 })
    const target = await page.evaluate(() => {
      window.__fake.settings.default_save_path = '/srv/dl'
      return window.__fake.tasks[150]
    })
    await page.click('.side-item[data-group="failed"]')
    await page.fill('.search-input', 'nothing matches this')
    await openDialog(page, target.url)
    await page.click('.kit-dialog-footer .btn:has-text("添加任务")')
    await page.waitForSelector('.toast:has-text("任务已存在")')
    assert.match(await page.textContent('.toast:has-text("任务已存在")'), /第 1 个链接已存在，已为您选中对应任务/)
    await page.waitForSelector(`.task-row.selected[data-id="${target.id}"]`)
    // Far from either end of the list, the revealed row sits in the middle of the view.
    // (The scroller may correct its estimate once the rows are measured, so poll.)
    await page.waitForFunction((id) => {
      const row = document.querySelector(`.task-row.selected[data-id="${id}"]`)
      const v = document.querySelector('.task-scroller').getBoundingClientRect()
      const r = row?.getBoundingClientRect()
      const off = r ? Math.abs(r.top + r.height / 2 - (v.top + v.height / 2)) : Infinity
      return Boolean(r) && off <= r.height
    }, target.id, { timeout: 10_000 })
    assert.equal(await page.inputValue('.search-input'), '')
    assert.equal(await page.getAttribute('.side-item[data-group="all"]', 'aria-selected'), 'true')
    assert.deepEqual(await calls(page, 'CreateTask', 'CreateTaskWithMeta', 'ProbeURL'), [])
    assert.deepEqual(errors, [])
    await page.close()
  })
})
