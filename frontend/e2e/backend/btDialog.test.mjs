// The BitTorrent task dialog on the real backend: a .torrent made from
// local data goes through the three steps and becomes a paused task in the
// list; the same torrent a second time is refused as a duplicate, and
// "定位任务" closes the dialog to reveal the listed task.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callBridge, launchBrowser, makeTorrent, openPage, startBackend, withFailureArtifacts } from './harness.mjs'
import { fnv1a32 } from '../../scripts/fnv1a.mjs'

let browser
before(async () => { browser = await launchBrowser() })
after(async () => { await browser?.close() })

// Two files over local data; no trackers, so nothing leaves the machine.
const makeShow = (root) => makeTorrent(root, 'local-show', { 'episode 01.mkv': Buffer.alloc(256 * 1024, 7), 'notes.txt': 'local seed data\n' })

async function openNewBTDialog(page) {
  await page.click('button[aria-label="选择任务类型"]')
  await page.click('text=BT/磁力链')
  await page.waitForSelector('.bt-dialog', { timeout: 30_000 })
}

describe('BitTorrent task dialog on the real backend', () => {
  it('adds a local .torrent in three steps as a paused task and locates it through the duplicate error', async () => {
    const backend = await startBackend()
    const session = await openPage(backend, { browser })
    const { page } = session
    try {
      await withFailureArtifacts('bt-dialog-torrent-three-steps', session, async () => {
        await page.waitForFunction(() => document.querySelector('.brand-version')?.textContent === 'v1.0.4', null, { timeout: 60_000 })
        const torrent = await makeShow(backend.dirs.root)

        await callBridge(session, 'Test.PushDialogAnswer', torrent)
        await openNewBTDialog(page)
        await page.click('[aria-label="来源类型"] >> text=Torrent 文件')
        // Step 2: both files, selected.
        await page.waitForSelector('.bt-file-row', { timeout: 60_000 })
        assert.match(await page.textContent('.bt-summary'), /已选 2 \/ 2/)
        assert.match(await page.textContent('.bt-preview'), /local-show/)
        await page.click('.kit-dialog-footer >> text=下一步')
        // Step 3: the default folder, then "仅添加".
        assert.equal(await page.inputValue('input[aria-label="保存目录"]'), backend.dirs.downloads)
        assert.match(await page.textContent('.bt-validation'), /验证：通过/)
        await page.click('.kit-dialog-footer >> text=仅添加')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })

        const tasks = await callBridge(session, 'qorv.App.BTGetTasks')
        assert.equal(tasks.length, 1)
        assert.equal(tasks[0].name, 'local-show')
        assert.equal(tasks[0].status, 'paused')
        await page.waitForSelector('.task-row:has-text("local-show")', { timeout: 30_000 })
        // No preview is left behind once the task consumed its token.
        const removeId = fnv1a32('qorv.App.BTRemoveMetadataPreview')
        const calls = session.sent.filter((m) => m?.t === 'call')
        assert.ok(calls.some((m) => m.b === fnv1a32('qorv.App.BTCreateTask')), 'the page never sent BTCreateTask by its binding id')
        assert.equal(calls.filter((m) => m.b === removeId || m.n === 'qorv.App.BTRemoveMetadataPreview').length, 0)

        // The same torrent again: refused as a duplicate, with "定位任务".
        await callBridge(session, 'Test.PushDialogAnswer', torrent)
        await openNewBTDialog(page)
        await page.click('[aria-label="来源类型"] >> text=Torrent 文件')
        await page.waitForSelector('.bt-error >> text=BT_DUPLICATE_INFOHASH', { timeout: 60_000 })
        await page.click('.bt-error >> text=定位任务')
        await page.waitForSelector('.bt-dialog', { state: 'detached', timeout: 30_000 })
        assert.ok(await page.isVisible('.task-row:has-text("local-show")'))
        assert.deepEqual(session.console.filter((l) => /^(error|pageerror)/.test(l)), [])
      })
    } finally {
      await session.close()
      await backend.stop()
    }
  })
})
