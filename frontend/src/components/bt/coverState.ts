// The opt-in cover pictures of the BitTorrent dialog: only after the user
// opts in is the info hash sent to the outside preview service. Fetches
// are debounced (250 ms after typing), skipped for a key already loading
// or loaded, and answers for an older fetch, after opting out or after
// closing are dropped.
import { reactive } from 'vue'

export const COVER_PREF_KEY = 'qorv-bt-whatslink-cover-enabled'
export const COVER_SERVICE = 'whatslink.info'
export const COVER_TYPING_DELAY_MS = 250

export interface CoverBackend {
  getWhatslinkScreenshots(infoHash: string): Promise<string[] | null>
}

export class CoverState {
  readonly state = reactive({
    enabled: false,
    expanded: true,
    images: [] as string[],
    loading: false,
    loaded: false,
    error: '',
    lastKey: '',
    lightbox: -1,
  })
  private fetchGen = 0
  private timer: ReturnType<typeof setTimeout> | null = null

  /** `active`: the dialog is open and (when editing) the section expanded. */
  constructor(private readonly backend: CoverBackend, private readonly key: () => string, private readonly active: () => boolean) {}

  readPreference(storage: Pick<Storage, 'getItem'>): void {
    this.state.enabled = storage.getItem(COVER_PREF_KEY) === 'true'
  }

  setEnabled(on: boolean, storage: Pick<Storage, 'setItem'>): void {
    this.state.enabled = on
    storage.setItem(COVER_PREF_KEY, on ? 'true' : 'false')
    if (!on) this.clear()
    else this.schedule(0, true)
  }

  clear(): void {
    this.fetchGen++
    if (this.timer) clearTimeout(this.timer)
    this.timer = null
    Object.assign(this.state, { images: [], loading: false, loaded: false, error: '', lastKey: '', lightbox: -1 })
  }

  schedule(delayMs: number, force = false): void {
    if (this.timer) clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      void this.fetch(force)
    }, delayMs)
  }

  async fetch(force = false): Promise<void> {
    if (!this.state.enabled || !this.active()) return
    const key = this.key()
    if (!key) {
      this.clear()
      return
    }
    if (!force && this.state.lastKey === key && (this.state.loading || this.state.loaded)) return
    const gen = ++this.fetchGen
    Object.assign(this.state, { lastKey: key, loading: true, loaded: false, error: '', images: [] })
    try {
      const urls = await this.backend.getWhatslinkScreenshots(key)
      if (gen !== this.fetchGen || !this.state.enabled || !this.active()) return
      this.state.images = (Array.isArray(urls) ? urls : []).map((u) => String(u ?? '').trim()).filter((u) => u !== '')
      this.state.loaded = true
    } catch (err) {
      if (gen !== this.fetchGen) return
      this.state.error = err instanceof Error ? err.message : String(err)
    } finally {
      if (gen === this.fetchGen) this.state.loading = false
    }
  }

  statusText(): string {
    const s = this.state
    if (!s.enabled) return '内容封面已关闭'
    if (s.loading) return '正在获取内容封面'
    if (s.error) return '内容封面获取失败'
    if (s.loaded) return s.images.length ? `${s.images.length} 张内容封面` : '暂无内容封面'
    return '等待获取内容封面'
  }

  /** An image that fails to load leaves the list; the lightbox moves to its neighbour or closes. */
  dropImage(i: number): void {
    const s = this.state
    s.images.splice(i, 1)
    if (s.lightbox < 0) return
    if (s.images.length === 0) s.lightbox = -1
    else if (s.lightbox >= s.images.length) s.lightbox = s.images.length - 1
  }

  step(delta: number): void {
    const n = this.state.images.length
    if (n < 2 || this.state.lightbox < 0) return
    this.state.lightbox = (this.state.lightbox + delta + n) % n
  }
}
