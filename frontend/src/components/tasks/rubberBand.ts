// The rubber band of the task list: a press on empty space and a drag of
// more than 5 pixels draws a rectangle, and the entries it touches become
// the selection (added to the selection held at the press with Ctrl or
// Command). A plain click on empty space clears the selection unless Ctrl
// or Shift is held. Positions are in the scroller's content coordinates, so
// the band stays with the rows when the list scrolls under it.
import { computed, ref, type Ref } from 'vue'

const DRAG_THRESHOLD = 5
const GRID_PAD = 16
const GRID_GAP = 16

interface Options {
  scroller: Ref<HTMLElement | null>
  columns: Ref<number>
  rowHeight: Ref<number>
  grid: Ref<boolean>
  count: Ref<number>
  /** Selects entries first..last (indexes in the shown order) that `picked` accepts. */
  select: (first: number, last: number, picked: (i: number) => boolean, additive: boolean, base: ReadonlySet<string>) => void
  selected: () => ReadonlySet<string>
  clear: () => void
}

export function useRubberBand(o: Options) {
  const box = ref<{ x0: number; y0: number; x1: number; y1: number } | null>(null)
  let start: { x: number; y: number; additive: boolean; keep: boolean; base: ReadonlySet<string> } | null = null
  let dragging = false

  function contentPoint(ev: MouseEvent): { x: number; y: number } {
    const el = o.scroller.value!
    const r = el.getBoundingClientRect()
    return { x: ev.clientX - r.left + el.scrollLeft, y: ev.clientY - r.top + el.scrollTop }
  }

  function apply(): void {
    const b = box.value
    if (!b || o.count.value === 0) return
    const top = Math.min(b.y0, b.y1)
    const bottom = Math.max(b.y0, b.y1)
    const left = Math.min(b.x0, b.x1)
    const right = Math.max(b.x0, b.x1)
    const h = o.rowHeight.value
    const cols = o.columns.value
    const rows = Math.ceil(o.count.value / cols)
    const r0 = Math.max(0, Math.floor(top / h))
    const r1 = Math.min(rows - 1, Math.floor(bottom / h))
    if (r1 < r0) {
      o.select(0, -1, () => false, start!.additive, start!.base)
      return
    }
    let picked: (i: number) => boolean = () => true
    if (o.grid.value) {
      const width = o.scroller.value!.clientWidth
      const card = (width - 2 * GRID_PAD - (cols - 1) * GRID_GAP) / cols
      picked = (i) => {
        const c = i % cols
        const x = GRID_PAD + c * (card + GRID_GAP)
        const rowTop = Math.floor(i / cols) * h
        return x <= right && x + card >= left && rowTop + h - GRID_GAP >= top
      }
    }
    o.select(r0 * cols, Math.min(o.count.value - 1, r1 * cols + cols - 1), picked, start!.additive, start!.base)
  }

  function onMove(ev: MouseEvent): void {
    if (!start || !o.scroller.value) return
    const p = contentPoint(ev)
    if (!dragging && Math.hypot(p.x - start.x, p.y - start.y) <= DRAG_THRESHOLD) return
    dragging = true
    box.value = { x0: start.x, y0: start.y, x1: p.x, y1: p.y }
    apply()
  }

  function onUp(): void {
    if (start && !dragging && !start.keep) o.clear()
    stop()
  }

  function stop(): void {
    start = null
    dragging = false
    box.value = null
    document.removeEventListener('mousemove', onMove)
    document.removeEventListener('mouseup', onUp)
  }

  /** The scroller's mousedown: only presses on empty space start a band. */
  function press(ev: MouseEvent): void {
    if (ev.button !== 0 || !o.scroller.value) return
    const target = ev.target as HTMLElement | null
    if (target?.closest('.task-row, .task-card, button, input, a')) return
    // The scroll bar belongs to the scroller but is no empty space.
    if (ev.offsetX > o.scroller.value.clientWidth) return
    const p = contentPoint(ev)
    const additive = ev.ctrlKey || ev.metaKey
    start = { ...p, additive, keep: additive || ev.shiftKey, base: new Set(o.selected()) }
    dragging = false
    document.addEventListener('mousemove', onMove)
    document.addEventListener('mouseup', onUp)
    ev.preventDefault()
  }

  const rect = computed(() => {
    const b = box.value
    if (!b) return null
    return {
      left: `${Math.min(b.x0, b.x1)}px`, top: `${Math.min(b.y0, b.y1)}px`,
      width: `${Math.abs(b.x1 - b.x0)}px`, height: `${Math.abs(b.y1 - b.y0)}px`,
    }
  })

  return { press, stop, rect }
}
