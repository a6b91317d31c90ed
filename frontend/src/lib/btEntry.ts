// BitTorrent records as the views list them: one shape shared with the
// HTTP/FTP tasks (id, file_name, path, url, total_size, downloaded, speed,
// eta, status, created_time), told apart by task_type "bt" or the "bt:"
// prefix of the id.
import type { Task } from '../types/records'

export const BT_PREFIX = 'bt:'
export const UNNAMED_BT_TASK = '未命名 BT 任务'

export interface BTEntry extends Task {
  id: string
  bt_id: string
  task_type: 'bt'
  status: string
  discovery_mode: string
  file_name: string
  path: string
  url: string
  total_size: number
  downloaded: number
  checking_progress: number
  uploaded: number
  upload_speed: number
  speed: number
  eta: number
  file_missing: false
  chunks: []
  category_id: ''
}

export function isBTId(id: string): boolean {
  return id.startsWith(BT_PREFIX)
}

/** The backend's id of a listed BitTorrent task ("bt:" removed). */
export function stripBTPrefix(id: string): string {
  return isBTId(id) ? id.slice(BT_PREFIX.length) : id
}

function num(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : 0
  return Number.isFinite(n) ? n : 0
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function normalizeBTTask(record: Task): BTEntry {
  const rawId = text(record.id) || String(record.id ?? '')
  const status = text(record.status)
  const selectedSize = num(record.selected_size)
  const selectedCompleted = num(record.selected_completed)
  const downloadSpeed = num(record.download_speed)
  const uploadSpeed = num(record.upload_speed)
  let eta = 0
  if (downloadSpeed > 0) {
    eta = Math.max(0, Math.ceil((selectedSize - selectedCompleted) / downloadSpeed)) * 1_000_000_000
  }
  const discovery = text(record.discovery_mode) || (record.private === true ? 'pt' : 'bt')
  return {
    ...record,
    id: BT_PREFIX + rawId,
    bt_id: rawId,
    task_type: 'bt',
    status,
    discovery_mode: discovery,
    file_name: text(record.name) || UNNAMED_BT_TASK,
    path: text(record.content_root) || text(record.save_root) || '',
    url: text(record.magnet_uri) || '',
    total_size: selectedSize,
    downloaded: selectedCompleted,
    checking_progress: Math.min(100, Math.max(0, num(record.checking_progress))),
    uploaded: num(record.uploaded),
    upload_speed: uploadSpeed,
    speed: status === 'seeding' ? uploadSpeed : downloadSpeed,
    eta,
    file_missing: false,
    chunks: [],
    category_id: '',
  }
}
