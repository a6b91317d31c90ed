// The task list's actions on entries: start (with the "文件丢失" prompt),
// pause, recheck, reset, remove, open, copy and export, and the batch start,
// pause and clean over a scope. Each entry carries at most one busy mark
// while an action runs; a busy entry takes no other action, and only the
// action that set a mark removes it. Failures become toasts with the
// decoded backend message (BitTorrent ones with the path they name).
import { reactive } from 'vue'
import { bridge } from '../../bridge'
import { useDownloadStore, type ListedTask } from '../../store/download'
import { useToast } from '../../kit/toast'
import { ask } from '../../kit/confirm'
import { writeClipboard } from '../../kit/clipboard'
import { btErrorText, getBTError } from '../../lib/btError'
import { isBTEntry } from '../../lib/taskFormat'
import { batchPauseOrder, batchStartOrder, isComplete, isPausable, isStartable } from '../../lib/taskRules'

export type BusyMark = 'starting' | 'pausing' | 'resetting' | 'rechecking' | 'deleting'

const ERROR_LIFE = 5000

export function useTaskActions() {
  const store = useDownloadStore()
  const toast = useToast()
  const busy = reactive(new Map<string, BusyMark>())
  const running = reactive({ start: false, pause: false, clean: false, remove: false })

  function errorText(t: ListedTask, err: unknown): string {
    return isBTEntry(t) ? btErrorText(err) : getBTError(err).message
  }

  function fail(summary: string, t: ListedTask, err: unknown, life = ERROR_LIFE): void {
    toast.add({ severity: 'error', summary, detail: errorText(t, err), life })
  }

  /** Runs `op` under the mark; refused (false) while the entry is busy. */
  async function marked(t: ListedTask, mark: BusyMark, op: () => Promise<void>): Promise<boolean> {
    if (busy.has(t.id)) return false
    busy.set(t.id, mark)
    try {
      await op()
      return true
    } finally {
      if (busy.get(t.id) === mark) busy.delete(t.id)
    }
  }

  async function start(t: ListedTask): Promise<void> {
    if (busy.has(t.id)) return
    const missing = !isBTEntry(t) && t.file_missing === true
    if (missing) {
      const ok = await ask({ header: '文件丢失', message: '检测到本地文件已丢失，是否重新下载？这将重置任务进度。', acceptLabel: '确定', rejectLabel: '取消' })
      if (!ok) return
    }
    await marked(t, 'starting', async () => {
      try {
        if (missing) await store.resetTask(t.id)
        await store.startTask(t.id)
      } catch (err) {
        fail('启动失败', t, err)
      }
    })
  }

  async function pause(t: ListedTask): Promise<void> {
    if (t.status === 'stopping') return
    await marked(t, 'pausing', async () => {
      try {
        await store.pauseTask(t.id)
      } catch (err) {
        fail('暂停失败', t, err)
      }
    })
  }

  async function recheck(t: ListedTask): Promise<void> {
    if (busy.has(t.id)) return
    const complete = isComplete(t)
    const message = t.status === 'seeding'
      ? '当前做种会先停止，然后校验全部已选分片；发现损坏时会自动重新下载并修复。是否继续？'
      : !complete
        ? '将校验当前已下载数据；缺失或损坏的分片会自动重新下载。大型或预分配任务可能需要较长时间。是否继续？'
        : '将校验全部已选分片；发现损坏时会自动重新下载并修复。是否继续？'
    if (!(await ask({ header: '重新校验并修复', message, acceptLabel: '开始校验', rejectLabel: '取消' }))) return
    await marked(t, 'rechecking', async () => {
      try {
        await store.recheckBTTask(t.id)
        toast.add({
          severity: 'success', summary: '已开始重新校验', life: 3500,
          detail: complete ? '程序将校验全部已选分片；发现损坏时会自动重新下载并修复' : '程序将校验现有数据；缺失或损坏的分片会自动重新下载',
        })
      } catch (err) {
        fail('重新校验失败', t, err)
      }
    })
  }

  async function reset(t: ListedTask): Promise<void> {
    if (busy.has(t.id)) return
    const ok = await ask({ header: '重置任务', message: '重置会清空当前下载进度，并在下次启动时重新创建本地文件。是否继续？', acceptLabel: '重置任务', rejectLabel: '取消', danger: true })
    if (!ok) return
    await marked(t, 'resetting', async () => {
      try {
        await store.resetTask(t.id)
        toast.add({ severity: 'success', summary: '任务已重置', detail: '下载进度已清空，下次启动时会重新创建本地文件', life: 3000 })
      } catch (err) {
        fail('重置失败', t, err)
      }
    })
  }

  /** Deletes the entries one after another; answers the ids that went. */
  async function remove(entries: readonly ListedTask[], deleteFiles: boolean): Promise<string[]> {
    const gone: string[] = []
    running.remove = true
    try {
      for (const t of entries) {
        await marked(t, 'deleting', async () => {
          try {
            await store.deleteTask(t.id, deleteFiles)
            gone.push(t.id)
            if (deleteFiles) toast.add({ severity: 'success', summary: '已删除所有文件', detail: t.file_name || t.url, life: 3000 })
          } catch (err) {
            fail(deleteFiles ? '删除文件失败' : '移除任务失败', t, err)
          }
        })
      }
    } finally {
      running.remove = false
    }
    return gone
  }

  async function openFile(t: ListedTask): Promise<void> {
    try {
      await store.openFile(t.id)
    } catch (err) {
      fail('打开文件失败', t, err, 3000)
    }
  }

  async function openFolder(t: ListedTask): Promise<void> {
    try {
      await store.openFolder(t.id)
    } catch (err) {
      fail('打开文件夹失败', t, err, 3000)
    }
  }

  async function copyMagnet(t: ListedTask): Promise<void> {
    try {
      const uri = await store.getBTTaskMagnetURI(t.id)
      if (!uri) throw new Error('后端未返回有效磁力链')
      await writeClipboard(uri)
      toast.add({ severity: 'success', summary: '已复制磁力链', detail: '磁力链已复制到剪贴板', life: 3000 })
    } catch (err) {
      fail('复制失败', t, err)
    }
  }

  async function copyURL(t: ListedTask): Promise<void> {
    if (!t.url) {
      toast.add({ severity: 'info', summary: '复制失败', detail: '该任务没有有效的 URL', life: 3000 })
      return
    }
    try {
      await writeClipboard(t.url)
      toast.add({ severity: 'success', summary: '已复制链接', detail: 'URL已复制到剪贴板', life: 3000 })
    } catch (err) {
      fail('复制失败', t, err)
    }
  }

  async function copyURLs(entries: readonly ListedTask[]): Promise<void> {
    const urls = entries.map((t) => t.url).filter((u) => typeof u === 'string' && u !== '')
    if (urls.length === 0) {
      toast.add({ severity: 'info', summary: '批量复制', detail: '选中的任务中没有有效的 URL', life: 3000 })
      return
    }
    try {
      await writeClipboard(urls.join('\n'))
      toast.add({ severity: 'success', summary: '批量复制', detail: `已复制 ${urls.length} 个链接`, life: 3000 })
    } catch (err) {
      toast.add({ severity: 'error', summary: '复制失败', detail: getBTError(err).message, life: ERROR_LIFE })
    }
  }

  async function copyText(text: string, summary: string): Promise<void> {
    try {
      await writeClipboard(text)
      toast.add({ severity: 'success', summary, life: 2000 })
    } catch (err) {
      toast.add({ severity: 'error', summary: '复制失败', detail: getBTError(err).message, life: ERROR_LIFE })
    }
  }

  async function exportTorrent(t: ListedTask): Promise<void> {
    try {
      const path = await store.exportBTTorrentFile(t.id)
      if (path) toast.add({ severity: 'success', summary: '种子已导出', detail: path, life: 3000 })
    } catch (err) {
      fail('导出失败', t, err)
    }
  }

  /** Starts the startable entries of the scope, oldest first; missing files are skipped and counted. */
  async function startAll(scope: readonly ListedTask[]): Promise<void> {
    if (running.start || running.pause || running.clean) return
    running.start = true
    let started = 0
    let failed = 0
    let skipped = 0
    try {
      for (const t of batchStartOrder(scope)) {
        if (!isStartable(t) || busy.has(t.id)) continue
        if (!isBTEntry(t) && t.file_missing === true) {
          skipped++
          continue
        }
        await marked(t, 'starting', async () => {
          try {
            await store.startTask(t.id)
            started++
          } catch {
            failed++
          }
        })
      }
    } finally {
      running.start = false
    }
    if (started + failed + skipped === 0) return
    let detail = `已启动 ${started} 个任务`
    if (failed > 0) detail += `，${failed} 个失败`
    if (skipped > 0) detail += `，${skipped} 个文件丢失需单独确认`
    toast.add({ severity: failed > 0 || skipped > 0 ? 'warn' : 'success', summary: '批量操作', detail, life: 3000 })
  }

  /** Pauses the scope's active and queued entries, the queued ones first. */
  async function pauseAll(scope: readonly ListedTask[]): Promise<void> {
    if (running.start || running.pause || running.clean) return
    running.pause = true
    let paused = 0
    let failed = 0
    try {
      for (const t of batchPauseOrder(scope)) {
        if (!isPausable(t) || busy.has(t.id)) continue
        await marked(t, 'pausing', async () => {
          try {
            await store.pauseTask(t.id)
            paused++
          } catch {
            failed++
          }
        })
      }
    } finally {
      running.pause = false
    }
    if (paused + failed === 0) return
    const detail = `已暂停 ${paused} 个任务${failed > 0 ? `，${failed} 个失败` : ''}`
    toast.add({ severity: failed > 0 ? 'warn' : 'info', summary: '批量操作', detail, life: 3000 })
  }

  /** Cleans the scope's HTTP/FTP entries whose completed file is gone. */
  async function clean(scope: readonly ListedTask[], selected: boolean): Promise<void> {
    const normal = scope.filter((t) => !isBTEntry(t))
    if (normal.length === 0 || running.clean || running.remove) return
    const message = `确定要清理${selected ? '选中的 ' : '当前筛选的 '}${normal.length} 个普通任务中本地文件已丢失的已完成任务吗？`
    if (!(await ask({ header: '清理任务', message, acceptLabel: '确定', rejectLabel: '取消' }))) return
    running.clean = true
    try {
      const count = Number(await bridge().call('CleanDeletedTasksByIDs', normal.map((t) => t.id))) || 0
      if (count > 0) {
        await store.loadTasks()
        toast.add({ severity: 'success', summary: '清理完成', detail: `已清理 ${count} 个任务`, life: 3000 })
      } else {
        toast.add({ severity: 'info', summary: '清理完成', detail: '没有发现文件丢失的任务', life: 3000 })
      }
    } catch (err) {
      toast.add({ severity: 'error', summary: '清理失败', detail: getBTError(err).message, life: ERROR_LIFE })
    } finally {
      running.clean = false
    }
  }

  return {
    busy, running, start, pause, recheck, reset, remove, openFile, openFolder, copyMagnet, copyURL, copyURLs, copyText,
    exportTorrent, startAll, pauseAll, clean,
  }
}

export type TaskActions = ReturnType<typeof useTaskActions>
