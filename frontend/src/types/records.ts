// The backend's records as the page reads them. The backend may send keys
// these types do not name; every record keeps them (index signature), and a
// key it leaves out reads as the empty value of its type.

export type JsonObject = { [key: string]: unknown }

export type DownloadStatus = 'paused' | 'queued' | 'downloading' | 'completed' | 'failed' | 'probing' | 'merging'
export type BTStatus =
  | 'fetching_metadata' | 'queued' | 'checking' | 'downloading' | 'seeding' | 'paused'
  | 'completed' | 'failed' | 'stopping' | 'deleting' | 'delete_failed'

export interface Chunk extends JsonObject {
  id?: number
  start?: number
  end?: number
  current?: number
  status?: string
}

export interface DownloadConfig extends JsonObject {
  file_name?: string
  user_agent?: string
  speed_limit?: number
}

/** One HTTP/FTP task; `eta` is in nanoseconds, `speed` in bytes per second. */
export interface DownloadTask extends JsonObject {
  id: string
  url: string
  path: string
  file_name: string
  category_id?: string
  total_size: number
  downloaded: number
  status: string
  speed: number
  eta: number
  progress?: number
  created_time?: string
  error_message?: string
  file_missing?: boolean
  chunks?: Chunk[] | null
  config?: DownloadConfig
  task_type?: string
}

export interface SeedPolicy extends JsonObject {
  enabled?: boolean
  max_ratio?: number
  max_duration_seconds?: number
}

/** A BitTorrent task record, or the short summary of the same task. */
export interface Task extends JsonObject {
  id: string
  name?: string
  status?: string
  task_type?: string
  source_type?: string
  discovery_mode?: string
  private?: boolean
  magnet_uri?: string
  save_root?: string
  content_root?: string
  selected_size?: number
  selected_completed?: number
  checking_progress?: number
  download_speed?: number
  upload_speed?: number
  uploaded?: number
  peer_count?: number
  seed_count?: number
  error_code?: string
  error_message?: string
  created_time?: string
  updated_time?: string
}

export interface BTSettings extends JsonObject {
  enabled?: boolean
  max_active_tasks?: number
  max_download_speed?: number
  max_upload_speed?: number
  banned_peer_ips?: string[] | null
}

export interface AppSettings extends JsonObject {
  speed_limit?: number
  max_concurrent_tasks?: number
  ui_scale?: number
  bt_settings?: BTSettings
}

export interface FileMetadata extends JsonObject {
  file_name?: string
  content_length?: number
  resumable?: boolean
  resolved_ip?: string
  final_url?: string
  redirect_cookies?: string
  etag?: string
  last_modified?: string
  content_encoding?: string
}

export interface ChecksumResult extends JsonObject {
  algorithm?: string
  expected?: string
  actual?: string
  match?: boolean
}

export interface CheckUpdateResult extends JsonObject {
  has_update?: boolean
  needs_notify?: boolean
  remote_version?: string
  local_version?: string
}

export interface MagnetInspectionRequest extends JsonObject {
  magnet_uri: string
  allow_public_discovery: boolean
}

export interface AddTaskRequest extends JsonObject {
  preview_token: string
  save_root: string
  files: JsonObject[]
  start: boolean
  discovery_mode: string
  sequential: boolean
  seed_policy: SeedPolicy | null
}

export interface UpdateTaskRequest extends JsonObject {
  id: string
}

export interface DeleteTaskRequest extends JsonObject {
  id: string
  delete_data: boolean
}

export type DeleteTaskResult = JsonObject
export type MetadataPreview = JsonObject
export type TaskDetails = JsonObject
export type IPBlocklistStats = JsonObject
export type PeerFilterStats = JsonObject

/** The coded BitTorrent error record carried as a failure's cause. */
export interface BTErrorRecord extends JsonObject {
  code?: string
  operation?: string
  task_id?: string
  path?: string
  message?: string
  details?: Record<string, string>
}
