// The toast service: every view reports through it; the container in the
// root component shows the toasts at the bottom right.
import { reactive } from 'vue'

export type Severity = 'success' | 'info' | 'warn' | 'error'

export interface ToastMessage {
  severity: Severity
  summary: string
  detail?: string
  /** Milliseconds; none keeps the toast until closed. */
  life?: number
  /** A style class for the progress bar. */
  styleClass?: string
  data?: { copyText?: string }
}

export interface ShownToast extends ToastMessage {
  id: number
}

let nextId = 1
const timers = new Map<number, ReturnType<typeof setTimeout>>()

export const toasts = reactive<ShownToast[]>([])

export function remove(id: number): void {
  const i = toasts.findIndex((t) => t.id === id)
  if (i >= 0) toasts.splice(i, 1)
  const timer = timers.get(id)
  if (timer) clearTimeout(timer)
  timers.delete(id)
}

export function add(message: ToastMessage): number {
  const id = nextId++
  toasts.push({ ...message, id })
  if (message.life && message.life > 0) timers.set(id, setTimeout(() => remove(id), message.life))
  return id
}

export function clear(): void {
  for (const t of [...toasts]) remove(t.id)
}

/** The text the copy button copies: the copy text, else summary and detail. */
export function toastCopyText(t: ToastMessage): string {
  if (t.data?.copyText) return t.data.copyText
  return `${t.summary ?? ''}\n${t.detail ?? ''}`.trim()
}

export function useToast() {
  return { add, remove, clear }
}
