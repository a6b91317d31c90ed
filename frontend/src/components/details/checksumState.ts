// Checksum runs per HTTP/FTP task, kept while the page lives: the chosen
// algorithm, whether a run is going, and the digests computed so far.
import { reactive } from 'vue'

export interface ChecksumEntry {
  algorithm: 'md5' | 'sha256'
  running: boolean
  digests: Partial<Record<'md5' | 'sha256', string>>
}

const entries = reactive(new Map<string, ChecksumEntry>())

export function checksumEntry(taskId: string): ChecksumEntry {
  let e = entries.get(taskId)
  if (!e) {
    entries.set(taskId, { algorithm: 'md5', running: false, digests: {} })
    e = entries.get(taskId)!
  }
  return e
}
