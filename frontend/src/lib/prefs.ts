// Theme and view-mode preferences in the page's local storage.
export const THEME_KEY = 'qorv-theme'
export const VIEW_MODE_KEY = 'qorv-view-mode'

export type ViewMode = 'spacious' | 'compact' | 'grid'

export const VIEW_MODE_LABELS: Record<ViewMode, string> = { spacious: '宽敞列表', compact: '紧凑列表', grid: '网格视图' }

export function readTheme(storage: Pick<Storage, 'getItem'>): 'dark' | 'light' | null {
  const v = storage.getItem(THEME_KEY)
  return v === 'dark' || v === 'light' ? v : null
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches
}

/** A valid stored mode; else the older keys (grid before compact); else spacious. */
export function readViewMode(storage: Pick<Storage, 'getItem'>): ViewMode {
  const v = storage.getItem(VIEW_MODE_KEY)
  if (v === 'spacious' || v === 'compact' || v === 'grid') return v
  if (storage.getItem('qorv-grid-view') === 'true') return 'grid'
  if (storage.getItem('qorv-compact') === 'true') return 'compact'
  return 'spacious'
}

export function nextViewMode(m: ViewMode): ViewMode {
  return m === 'spacious' ? 'compact' : m === 'compact' ? 'grid' : 'spacious'
}
