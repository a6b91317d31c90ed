// The page's UI scale: a percent from 50 to 200, stored under "qorv-ui-scale".
export const UI_SCALE_KEY = 'qorv-ui-scale'

export function scaleFactor(percent: unknown): number {
  const p = typeof percent === 'string' ? Number(percent) : percent
  return typeof p === 'number' && Number.isFinite(p) && p >= 50 && p <= 200 ? p / 100 : 1
}

export type Platform = 'macos' | 'windows' | 'linux'

export function platformOf(userAgent: string): Platform {
  if (/Mac OS X|Macintosh/i.test(userAgent)) return 'macos'
  if (/Windows/i.test(userAgent)) return 'windows'
  return 'linux'
}

/** Applies the scale to the document and stores it. */
export function applyUIScale(percent: unknown, doc: Document = document, storage: Storage = localStorage, platform: Platform = platformOf(navigator.userAgent)): number {
  const factor = scaleFactor(percent)
  const root = doc.documentElement
  const body = doc.body
  if (platform === 'windows') {
    root.style.setProperty('--ui-zoom', String(factor))
    body.style.setProperty('zoom', '1')
  } else {
    root.style.setProperty('--ui-zoom', '1')
    root.style.setProperty('--body-zoom', String(factor))
    body.style.setProperty('zoom', String(factor))
  }
  if (typeof percent === 'number' || typeof percent === 'string') storage.setItem(UI_SCALE_KEY, String(percent))
  return factor
}

export function currentZoom(doc: Document = document): number {
  const z = Number(doc.body?.style.zoom || '1')
  return Number.isFinite(z) && z > 0 ? z : 1
}
