#!/usr/bin/env node
// Web UI benchmark of the task list, on the built page (frontend/dist) in
// headless Chromium with the in-page fake backend of frontend/e2e:
//
//   first screen   with 500 HTTP/FTP tasks (as many as --debug injects): the
//                  time from navigation start until the first task rows are
//                  drawn and laid out, over several fresh page loads
//   scroll frame   with 10,000 tasks: the list scrolled from top to bottom,
//                  one step per frame; per step, the main-thread work of that
//                  frame (scroll handling, the virtual scroller, Vue's update
//                  and the forced layout) until the rows are in place; and the
//                  frame intervals the page actually achieved while scrolling
//   search         with 10,000 tasks: a query typed into the search box until
//                  the filtered rows are drawn and laid out (substring,
//                  wildcard and no-match queries)
//
// Budgets: first screen under 1 s, p95 scroll frame under 16 ms, search under
// 50 ms; each line ends with the ratio to its budget (below 1 is within it).
//
// Usage: node bench/ui_task_list.mjs [--loads=8] [--tasks=10000] [--step=120] [--view=spacious|compact|grid]
// Needs: npm run build in frontend/, and /usr/bin/chromium.
import { installFakeBridge } from '../frontend/e2e/fakeBridge.mjs'
import { launch, methodNames, serveDist, watchErrors } from '../frontend/e2e/harness.mjs'

const arg = (name, def) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`))
  return hit ? hit.split('=')[1] : def
}
const LOADS = Number(arg('loads', 8))
const TASKS = Number(arg('tasks', 10000))
const STEP = Number(arg('step', 120))
const VIEW = arg('view', 'spacious')
const FIRST_SCREEN_BUDGET = 1000
const FRAME_BUDGET = 16
const SEARCH_BUDGET = 50

const server = await serveDist()
const browser = await launch()
const failures = []

async function newPage(httpTasks) {
  const page = await browser.context.newPage()
  await page.setViewportSize({ width: 1920, height: 1080 })
  const errors = watchErrors(page)
  await page.addInitScript(installFakeBridge, { methods: methodNames(), httpTasks, btTasks: 0 })
  await page.addInitScript((view) => {
    localStorage.setItem('qorv-view-mode', view)
    // The first moment task rows are in the document, laid out.
    window.__firstRows = new Promise((resolve) => {
      const seen = () => {
        if (!document.querySelector('.task-row, .task-card')) return false
        void document.body.offsetHeight
        resolve(performance.now())
        return true
      }
      new MutationObserver((_, obs) => { if (seen()) obs.disconnect() }).observe(document, { childList: true, subtree: true })
    })
  }, VIEW)
  return { page, errors }
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))]
}
const line = (name, xs, budget) =>
  `${name.padEnd(16)} p50 ${pct(xs, 50).toFixed(2)} ms  p95 ${pct(xs, 95).toFixed(2)} ms  max ${Math.max(...xs).toFixed(2)} ms` +
  (budget ? `   p95 / ${budget} ms: ${(pct(xs, 95) / budget).toFixed(3)}` : '')

// ---- first screen ----
const first = []
const loaded = []
for (let i = 0; i < LOADS; i++) {
  const { page, errors } = await newPage(500)
  await page.goto(server.url)
  const [rows, dcl] = await page.evaluate(async () => [await window.__firstRows, performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd ?? 0])
  first.push(rows)
  loaded.push(dcl)
  if (errors.length) failures.push(...errors)
  await page.close()
}

// ---- scroll and search over 10,000 ----
const { page, errors } = await newPage(TASKS)
await page.goto(server.url)
await page.waitForFunction((n) => document.querySelector('.batch-count')?.textContent?.includes(`共 ${n} 个任务`), TASKS, { timeout: 120000 })
await page.evaluate(() => document.fonts.ready)

const scroll = await page.evaluate(async (step) => {
  const s = document.querySelector('.task-scroller')
  // Vue's update runs in a microtask: awaiting a few resolved promises
  // lets it run within the same task, before the browser could paint.
  const afterFlush = async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve()
  }
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))
  const work = []
  const intervals = []
  let maxRows = 0
  let uncovered = 0
  await frame()
  let last = await frame()
  for (let top = step; top < s.scrollHeight - s.clientHeight + step; top += step) {
    const t0 = performance.now()
    s.scrollTop = top
    s.dispatchEvent(new Event('scroll'))
    await afterFlush()
    void document.body.offsetHeight
    work.push(performance.now() - t0)
    // The update must have placed a row at the new top within the same task.
    const covered = [...s.querySelectorAll('.task-row-slot')].some((el) => {
      const y = Number(/translateY\(([\d.]+)px\)/.exec(el.style.transform)?.[1] ?? -1)
      return y <= Math.min(top, s.scrollTop) && y + el.offsetHeight > Math.min(top, s.scrollTop)
    })
    if (!covered) uncovered++
    maxRows = Math.max(maxRows, s.querySelectorAll('.task-row, .task-card').length)
    const now = await frame()
    intervals.push(now - last)
    last = now
  }
  const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - 2
  return { work, intervals, maxRows, atEnd, uncovered, steps: work.length }
}, STEP)

const search = await page.evaluate(async () => {
  const input = document.querySelector('.search-input')
  const afterFlush = async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve()
  }
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve))
  const queries = ['ubuntu', '*.iso', 'k?rnel-6', 'mirror.example.org/pub/deb', 'no-such-file-anywhere', '']
  const times = []
  const shown = {}
  for (let round = 0; round < 5; round++) {
    for (const q of queries) {
      const t0 = performance.now()
      input.value = q
      input.dispatchEvent(new Event('input'))
      await afterFlush()
      void document.body.offsetHeight
      times.push(performance.now() - t0)
      shown[q] = document.querySelector('.batch-count')?.textContent ?? ''
      await frame()
    }
  }
  return { times, shown }
})
if (errors.length) failures.push(...errors)
await browser.close()
await server.close()

console.log(`ui_task_list: view ${VIEW}, 1920×1080; first screen over ${LOADS} loads of 500 tasks; scroll and search over ${TASKS} tasks`)
console.log(line('first screen', first, FIRST_SCREEN_BUDGET))
console.log(line('  of it, DOM ready', loaded))
console.log(line('scroll frame', scroll.work, FRAME_BUDGET))
console.log(line('frame interval', scroll.intervals))
console.log(`scroll           ${scroll.steps} steps of ${STEP} px, bottom reached: ${scroll.atEnd}, at most ${scroll.maxRows} rows drawn, steps not yet drawn after their update: ${scroll.uncovered}`)
console.log(line('search', search.times, SEARCH_BUDGET))
console.log(`search results   ${Object.entries(search.shown).map(([q, t]) => `${JSON.stringify(q)} → ${t}`).join('; ')}`)
if (failures.length) {
  console.error(`page errors: ${failures.join('; ')}`)
  process.exit(1)
}
