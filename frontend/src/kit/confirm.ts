// The confirmation service: one dialog at a time, answered by its buttons,
// Enter (accept) or Escape (reject).
import { shallowRef } from 'vue'

export interface ConfirmOptions {
  header?: string
  message: string
  acceptLabel?: string
  rejectLabel?: string
  danger?: boolean
  accept?: () => void
  reject?: () => void
}

export const currentConfirm = shallowRef<ConfirmOptions | null>(null)

export function require(options: ConfirmOptions): void {
  currentConfirm.value = options
}

export function answer(accepted: boolean): void {
  const c = currentConfirm.value
  currentConfirm.value = null
  if (!c) return
  if (accepted) c.accept?.()
  else c.reject?.()
}

/** The same as a promise: true when accepted. */
export function ask(options: Omit<ConfirmOptions, 'accept' | 'reject'>): Promise<boolean> {
  return new Promise((resolve) => require({ ...options, accept: () => resolve(true), reject: () => resolve(false) }))
}

export function useConfirm() {
  return { require, ask }
}
