// Reveals a listed task: the task list selects it and scrolls to it. A
// fresh list each time, so that revealing the same task twice moves the
// list twice.
import { useDownloadStore } from '../store/download'

export function revealTask(id: string): void {
  const trimmed = String(id ?? '').trim()
  if (trimmed) useDownloadStore().selectTask([trimmed])
}
