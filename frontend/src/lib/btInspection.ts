// The inspection discipline of the BitTorrent dialog. The dialog owns at
// most one magnet inspection and one metadata preview on the backend at a
// time, and none once it is closed: every opening, closing, source change
// and new inspection bumps the generation, and any asynchronous step that
// finds the generation changed stops and gives back what it obtained (a
// late operation id is cancelled, a late preview released).
import { reactive } from 'vue'
import { getBTError, type DecodedBTError } from './btError'
import type { MetadataPreview } from '../types/records'

export interface InspectionBackend {
  inspectBTTorrentFile(path: string): Promise<MetadataPreview>
  startBTMagnetInspection(magnetURI: string, allowPublicDiscovery: boolean): Promise<string>
  waitBTMagnetInspection(operationId: string): Promise<MetadataPreview>
  cancelBTMagnetInspection(operationId: string): Promise<void>
  removeBTMetadataPreview(token: string): Promise<void>
}

export interface PreviewMetadata {
  name?: string
  info_hash_v1?: string
  info_hash_v2?: string
  torrent_size?: number
  piece_length?: number
  piece_count?: number
  multi_file?: boolean
  files?: unknown[]
  trackers?: string[]
  private?: boolean
  source_type?: string
  [key: string]: unknown
}

export interface Preview {
  token: string
  expires_at?: string
  metadata: PreviewMetadata
}

export type InspectionSource =
  | { kind: 'magnet'; text: string; allowPublicDiscovery?: boolean }
  | { kind: 'torrent'; path: string }

export const PUBLIC_DISCOVERY_REQUIRED = 'BT_PUBLIC_DISCOVERY_REQUIRED'

export function asPreview(raw: MetadataPreview | null | undefined): Preview | null {
  if (!raw || typeof raw !== 'object') return null
  const meta = raw.metadata
  return {
    token: typeof raw.token === 'string' ? raw.token : '',
    expires_at: typeof raw.expires_at === 'string' ? raw.expires_at : undefined,
    metadata: meta && typeof meta === 'object' ? (meta as PreviewMetadata) : {},
  }
}

export class InspectionFlow {
  readonly state = reactive({
    generation: 0,
    open: false,
    editing: false,
    operationId: '',
    inspecting: false,
    preview: null as Preview | null,
    error: null as DecodedBTError | null,
    retryOffered: false,
    /** The magnet text for which public discovery was allowed. */
    publicAllowedMagnet: '',
    discoveryMode: 'bt' as 'bt' | 'pt',
  })

  /** Called after a preview was taken; the dialog moves on to the files. */
  onPreview: (p: Preview) => void = () => {}
  /** Called whenever the preview was given up; the dialog returns to the source. */
  onReleased: () => void = () => {}

  constructor(private readonly backend: InspectionBackend) {}

  begin(editing: boolean): void {
    this.state.generation++
    this.release()
    Object.assign(this.state, { open: true, editing, error: null, retryOffered: false, inspecting: false, publicAllowedMagnet: '' })
  }

  close(): void {
    this.state.generation++
    this.state.open = false
    this.release()
  }

  /** A change of source (typing, switching kind or mode): cancels what is in place. */
  sourceChanged(): void {
    this.state.generation++
    this.release()
    this.state.error = null
    this.state.retryOffered = false
  }

  /** Cancels the operation in flight and releases the preview; failures are only logged. */
  release(): void {
    const op = this.state.operationId
    this.state.operationId = ''
    this.state.inspecting = false
    if (op) {
      this.backend.cancelBTMagnetInspection(op).catch((err: unknown) =>
        console.warn('[BTTaskDialog] 取消 metadata inspection 失败:', getBTError(err)))
    }
    const token = this.state.preview?.token ?? ''
    const hadPreview = this.state.preview !== null
    this.state.preview = null
    if (token) this.releaseToken(token)
    if (hadPreview || op) this.onReleased()
  }

  /** Forgets the preview without releasing it: the backend consumed its token. */
  forgetPreview(): void {
    this.state.preview = null
  }

  /** An edited task's own fields stand in for a preview (no token). */
  showTaskAsPreview(metadata: PreviewMetadata): void {
    this.state.preview = { token: '', metadata }
  }

  private releaseToken(token: string): void {
    this.backend.removeBTMetadataPreview(token).catch((err: unknown) =>
      console.warn('[BTTaskDialog] 释放 metadata preview 失败:', getBTError(err)))
  }

  private current(gen: number): boolean {
    return this.state.open && this.state.generation === gen
  }

  async inspect(source: InspectionSource): Promise<void> {
    this.state.generation++
    const gen = this.state.generation
    this.release()
    if (!this.state.open) return
    this.state.inspecting = true
    this.state.error = null
    this.state.retryOffered = false
    try {
      let raw: MetadataPreview
      if (source.kind === 'torrent') {
        raw = await this.backend.inspectBTTorrentFile(source.path.trim())
      } else {
        const magnet = source.text.trim()
        if (source.allowPublicDiscovery) this.state.publicAllowedMagnet = magnet
        const allow = source.allowPublicDiscovery === true || (magnet !== '' && this.state.publicAllowedMagnet === magnet)
        const op = await this.backend.startBTMagnetInspection(magnet, allow)
        if (!this.current(gen)) {
          if (op) this.backend.cancelBTMagnetInspection(op).catch((err: unknown) =>
            console.warn('[BTTaskDialog] 取消 metadata inspection 失败:', getBTError(err)))
          return
        }
        this.state.operationId = op
        raw = await this.backend.waitBTMagnetInspection(op)
      }
      const preview = asPreview(raw)
      if (!this.current(gen)) {
        if (preview?.token) this.releaseToken(preview.token)
        return
      }
      if (!preview) throw new Error('元数据为空')
      this.state.preview = preview
      if (preview.metadata.private === true && !this.state.editing) this.state.discoveryMode = 'pt'
      this.onPreview(preview)
    } catch (err) {
      if (!this.current(gen)) return
      const e = getBTError(err)
      this.state.error = e
      this.state.retryOffered = e.code === PUBLIC_DISCOVERY_REQUIRED || e.details.retry_option === 'allow_public_discovery'
    } finally {
      if (this.current(gen)) {
        this.state.inspecting = false
        this.state.operationId = ''
      }
    }
  }
}
