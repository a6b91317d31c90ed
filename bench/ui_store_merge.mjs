#!/usr/bin/env node
// Web UI benchmark: with 10,000 HTTP/FTP tasks in the page's store, how long
// does merging one "tasks_updated" of 1,000 running tasks take, and how big
// is the page's heap? Runs the built page (frontend/dist) in headless
// Chromium. The event goes through the page's real receive path: the JSON
// text enters the bridge client exactly as the desktop window hands it
// over, is parsed, dispatched and merged by the store; the page then
// re-renders the visible rows.
//
// Figures printed (per round, over the measured rounds):
//   merge         the synchronous handling of the event (parse + merge)
//   merge+render  until the page has re-rendered and laid out (the next task
//                 after Vue's flush, with a forced layout)
//   heap          the page's used JS heap after a full garbage collection
// A frame at 60 Hz is 16.7 ms; the target is a p95 merge under 16 ms and a
// heap under 200 MB.
//
// Usage: node bench/ui_store_merge.mjs [--tasks=10000] [--running=1000] [--rounds=200]
// Needs: npm run build in frontend/, and /usr/bin/chromium. The carrier is the
// in-page fake backend of frontend/e2e (the C++ test carrier, when it exists,
// can feed the same page through its WebSocket; this script then needs
// only another way to trigger the event).
import { installFakeBridge } from '../frontend/e2e/fakeBridge.mjs'
import { launch, methodNames, serveDist, watchErrors } from '../frontend/e2e/harness.mjs'

const arg = (name, def) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`))
  return hit ? Number(hit.split('=')[1]) : def
}
const TASKS = arg('tasks', 10000)
const RUNNING = arg('running', 1000)
const ROUNDS = arg('rounds', 200)
const WARMUP = 20

const server = await serveDist()
const browser = await launch()
const page = await browser.context.newPage()
await page.setViewportSize({ width: 1920, height: 1080 })
const errors = watchErrors(page)
await page.addInitScript(installFakeBridge, { methods: methodNames(), httpTasks: TASKS, btTasks: 0 })
await page.goto(server.url)
await page.waitForFunction((n) => document.querySelector('.app-footer')?.textContent?.includes(`任务: ${n}`), TASKS, { timeout: 120000 })

const result = await page.evaluate(async ({ running, rounds, warmup }) => {
  const base = window.__fake.tasks.slice(0, running)
  // Event texts made ahead, so that building them is not measured.
  const texts = []
  for (let r = 0; r < rounds + warmup; r++) {
    const data = base.map((t, i) => ({
      ...t, status: 'downloading', speed: 1024 * (100 + ((i + r) % 900)),
      downloaded: Math.min(t.total_size, Math.floor(t.total_size * (((i + r) % 100) / 100))), eta: (1 + ((i * 7 + r) % 5000)) * 1e9,
    }))
    texts.push(JSON.stringify({ t: 'ev', name: 'tasks_updated', data }))
  }
  const channel = new MessageChannel()
  const afterFlush = () => new Promise((resolve) => {
    channel.port1.onmessage = () => resolve()
    channel.port2.postMessage(0)
  })
  const merge = []
  const render = []
  for (let r = 0; r < texts.length; r++) {
    const t0 = performance.now()
    window.__qorv.recv(texts[r])
    const t1 = performance.now()
    await afterFlush()
    void document.body.offsetHeight
    const t2 = performance.now()
    if (r >= warmup) {
      merge.push(t1 - t0)
      render.push(t2 - t0)
    }
    // One event a second in the product; here the next one follows the next frame.
    await new Promise((resolve) => requestAnimationFrame(() => resolve()))
  }
  return { merge, render, footer: document.querySelector('.app-footer')?.textContent ?? '' }
}, { running: RUNNING, rounds: ROUNDS, warmup: WARMUP })

const cdp = await browser.context.newCDPSession(page)
await cdp.send('HeapProfiler.enable')
await cdp.send('HeapProfiler.collectGarbage')
const heap = await cdp.send('Runtime.getHeapUsage')
await browser.close()
await server.close()

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]
}
const line = (name, xs) => `${name.padEnd(13)} p50 ${pct(xs, 50).toFixed(2)} ms  p95 ${pct(xs, 95).toFixed(2)} ms  max ${Math.max(...xs).toFixed(2)} ms`
console.log(`ui_store_merge: ${TASKS} tasks in the store, tasks_updated of ${RUNNING} running tasks, ${ROUNDS} rounds (after ${WARMUP} warm-up)`)
console.log(line('merge', result.merge))
console.log(line('merge+render', result.render))
console.log(`heap          used ${(heap.usedSize / MBYTES()).toFixed(1)} MB of ${(heap.totalSize / MBYTES()).toFixed(1)} MB`)
console.log(`p95 merge / 16 ms frame: ${(pct(result.merge, 95) / 16).toFixed(3)}   heap / 200 MB: ${(heap.usedSize / MBYTES() / 200).toFixed(3)}`)
if (errors.length) {
  console.error(`page errors: ${errors.join('; ')}`)
  process.exit(1)
}
function MBYTES() {
  return 1048576
}
