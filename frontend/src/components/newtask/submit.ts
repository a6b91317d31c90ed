// The new-task dialog's submit: duplicates are selected instead of added; a
// single URL is created directly (the backend probes it); several URLs are
// probed first (at most 8 at a time) and nothing is created unless every
// probe gave a size; then they are created in line order and, for "开始下载",
// started together. Every step checks whether the dialog was closed since
// the submit began; when it was, the remaining steps are skipped and the
// tasks this submit created are deleted with their files, silently.
import type { DownloadConfig, DownloadTask, FileMetadata } from '../../types/records'
import type { ToastMessage } from '../../kit/toast'
import { buildConfig, duplicateText, type TaskForm } from '../../lib/newTaskForm'
import { batchReport, failureToast, type LineFailure } from '../../lib/taskMessages'
import { runCapped } from '../../lib/probePool'

export const STREAMING_ONLY = '无法获取文件大小（流式传输，仅支持单任务模式）'

export interface SubmitStore {
  tasks: DownloadTask[]
  createTask(url: string, savePath: string, config: DownloadConfig | null): Promise<DownloadTask | null>
  createTaskWithMeta(url: string, savePath: string, config: DownloadConfig | null, meta: FileMetadata | null): Promise<DownloadTask | null>
  probeURL(url: string, config: DownloadConfig | null): Promise<FileMetadata>
  startTask(id: string): Promise<void>
  deleteTask(id: string, deleteFiles?: boolean): Promise<void>
  selectTask(ids: string | string[] | null): void
}

export interface SubmitRequest {
  urls: readonly string[]
  savePath: string
  form: TaskForm
  start: boolean
  /** True once the dialog was closed after this submit began. */
  cancelled: () => boolean
}

/** "done" and "duplicates" close the dialog; "failed" keeps it open; "cancelled" was rolled back. */
export type SubmitOutcome = 'done' | 'duplicates' | 'failed' | 'cancelled' | 'none'

export async function submitTasks(store: SubmitStore, toast: (m: ToastMessage) => void, req: SubmitRequest): Promise<SubmitOutcome> {
  const { urls, start, cancelled } = req
  if (urls.length === 0) return 'none'

  const byURL = new Map<string, string>()
  for (const t of store.tasks) if (t.task_type !== 'bt' && typeof t.url === 'string' && !byURL.has(t.url)) byURL.set(t.url, t.id)
  const dupLines: number[] = []
  const dupIds: string[] = []
  urls.forEach((u, i) => {
    const id = byURL.get(u)
    if (id !== undefined) {
      dupLines.push(i + 1)
      if (!dupIds.includes(id)) dupIds.push(id)
    }
  })
  if (dupLines.length > 0) {
    store.selectTask(dupIds)
    toast({ severity: 'info', summary: '任务已存在', detail: duplicateText(dupLines), life: 5000 })
    return 'duplicates'
  }

  const created: string[] = []
  const rollback = async (): Promise<SubmitOutcome> => {
    for (const id of created) {
      try {
        await store.deleteTask(id, true)
      } catch {
        // A rollback is silent: a task that cannot be deleted stays listed.
      }
    }
    return 'cancelled'
  }
  const createFailed = (err: unknown): SubmitOutcome => {
    const { detail, copyText } = failureToast('添加任务失败', err)
    toast({ severity: 'error', summary: '添加任务失败', detail, life: 5000, data: { copyText } })
    return 'failed'
  }

  if (urls.length === 1) {
    const url = urls[0]!
    let task: DownloadTask | null
    try {
      task = await store.createTask(url, req.savePath, buildConfig(req.form, url))
    } catch (err) {
      if (cancelled()) return rollback()
      return createFailed(err)
    }
    if (task?.id) created.push(task.id)
    if (cancelled()) return rollback()
    if (start && task?.id) {
      try {
        await store.startTask(task.id)
      } catch (err) {
        if (cancelled()) return rollback()
        const { detail, copyText } = failureToast('开始下载失败', err)
        toast({ severity: 'error', summary: '开始下载失败', detail, life: 5000, data: { copyText } })
        return 'failed'
      }
      if (cancelled()) return rollback()
    }
    return succeeded(toast, start, 1)
  }

  toast({ severity: 'info', summary: '正在验证', detail: `正在验证 ${urls.length} 个任务链接...`, life: 3000 })
  const probes = await runCapped(urls, (url) => store.probeURL(url, buildConfig(req.form, url)), { cancelled })
  if (cancelled()) return 'cancelled'
  const failures: LineFailure[] = []
  probes.forEach((p, i) => {
    if (!p.ok) failures.push({ line: i + 1, url: urls[i]!, error: 'error' in p ? p.error : '已取消' })
    else if (!(Number(p.value?.content_length) > 0)) failures.push({ line: i + 1, url: urls[i]!, error: STREAMING_ONLY })
  })
  if (failures.length > 0) {
    const r = batchReport(failures, start ? '未开始任何任务' : '未添加任何任务')
    toast({ severity: 'error', summary: r.title, detail: r.detail, life: 8000, data: { copyText: r.copyText } })
    return 'failed'
  }

  for (let i = 0; i < urls.length; i++) {
    const url = urls[i]!
    const meta = probes[i]!.ok ? (probes[i] as { value: FileMetadata }).value : null
    let task: DownloadTask | null
    try {
      task = await store.createTaskWithMeta(url, req.savePath, { ...buildConfig(req.form, url), file_name: '' }, meta)
    } catch (err) {
      if (cancelled()) return rollback()
      return createFailed(err)
    }
    if (task?.id) created.push(task.id)
    if (cancelled()) return rollback()
  }
  if (start) {
    const results = await Promise.allSettled(created.map((id) => store.startTask(id)))
    if (cancelled()) return rollback()
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected')
    if (failed) {
      const { detail, copyText } = failureToast('开始下载失败', failed.reason)
      toast({ severity: 'error', summary: '开始下载失败', detail, life: 5000, data: { copyText } })
      return 'failed'
    }
  }
  return succeeded(toast, start, created.length)
}

function succeeded(toast: (m: ToastMessage) => void, start: boolean, n: number): SubmitOutcome {
  toast(start
    ? { severity: 'success', summary: '任务已开始', detail: `已开始 ${n} 个任务`, life: 3000 }
    : { severity: 'success', summary: '任务已添加', detail: `已添加 ${n} 个任务`, life: 3000 })
  return 'done'
}
