// Small texts the rows and cards share.
import type { ListedTask } from '../../store/download'

/** What a system icon of a file depends on: status, bytes, size and coding. */
export function iconVersion(t: ListedTask): string {
  return [t.status, t.downloaded, t.total_size, t.content_encoding ?? ''].join(':')
}
