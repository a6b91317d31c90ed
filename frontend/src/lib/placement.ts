// Where a tooltip or popover goes beside its element: 8 px away, centred on
// it, kept inside the window's top and left edges, in page coordinates
// corrected for the body's zoom.

export type Side = 'top' | 'bottom' | 'left' | 'right'

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

export const GAP = 8

export function placeBeside(anchor: Box, size: { width: number; height: number }, side: Side = 'bottom', zoom = 1, scroll = { x: 0, y: 0 }, viewport?: { width: number; height: number }): { left: number; top: number } {
  const z = zoom > 0 ? zoom : 1
  // The anchor's box is in window pixels; positions inside the zoomed body are in its own.
  const a = { left: anchor.left / z, top: anchor.top / z, width: anchor.width / z, height: anchor.height / z }
  let left: number
  let top: number
  switch (side) {
    case 'top':
      left = a.left + a.width / 2 - size.width / 2
      top = a.top - GAP - size.height
      break
    case 'left':
      left = a.left - GAP - size.width
      top = a.top + a.height / 2 - size.height / 2
      break
    case 'right':
      left = a.left + a.width + GAP
      top = a.top + a.height / 2 - size.height / 2
      break
    default:
      left = a.left + a.width / 2 - size.width / 2
      top = a.top + a.height + GAP
  }
  if (viewport) {
    left = Math.min(left, viewport.width / z - size.width - GAP)
    top = Math.min(top, viewport.height / z - size.height - GAP)
  }
  return { left: Math.max(0, left) + scroll.x / z, top: Math.max(0, top) + scroll.y / z }
}
