// Decoding a failed backend call into the coded BitTorrent error that the
// views act on. The cause arrives as a parsed record or as its JSON text.

export interface DecodedBTError {
  code: string
  operation: string
  taskId: string
  path: string
  message: string
  details: Record<string, string>
}

function causeRecord(cause: unknown): Record<string, unknown> | null {
  if (typeof cause === 'string') {
    try {
      const parsed: unknown = JSON.parse(cause)
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null
    } catch {
      return null
    }
  }
  return cause && typeof cause === 'object' && !Array.isArray(cause) ? (cause as Record<string, unknown>) : null
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function getBTError(err: unknown): DecodedBTError {
  const errObj = err && typeof err === 'object' ? (err as { cause?: unknown; message?: unknown }) : null
  const cause = causeRecord(errObj?.cause)
  const details: Record<string, string> = {}
  const rawDetails = cause?.details
  if (rawDetails && typeof rawDetails === 'object' && !Array.isArray(rawDetails)) {
    for (const [k, v] of Object.entries(rawDetails as Record<string, unknown>)) {
      details[k] = typeof v === 'string' ? v : String(v)
    }
  }
  let message = str(cause?.message) || str(errObj?.message)
  if (!message && err !== null && err !== undefined && !errObj) message = String(err)
  if (!message && errObj && !(err instanceof Error)) {
    const asText = String(err)
    if (asText && asText !== '[object Object]') message = asText
  }
  return {
    code: str(cause?.code),
    operation: str(cause?.operation),
    taskId: str(cause?.task_id),
    path: str(cause?.path),
    message: message || '未知错误',
    details,
  }
}

/** A failure as the lists and toasts show it: the message, and the path when one is named. */
export function btErrorText(err: unknown): string {
  const e = getBTError(err)
  return e.path ? `${e.message}（路径：${e.path}）` : e.message
}
