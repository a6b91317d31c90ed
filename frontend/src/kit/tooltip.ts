// v-tooltip: a text (or {value, class}) beside an element, below by default
// (modifiers .top .left .right), 8 px away and centred. Buttons show it after
// 300 ms, other elements at once; it goes on mouse exit or click. A changed
// text updates a visible tooltip; an element has at most one.
import type { Directive, DirectiveBinding } from 'vue'
import { placeBeside, type Side } from '../lib/placement'
import { currentZoom } from '../lib/uiScale'

export type TooltipValue = string | { value: string; class?: string } | null | undefined

export const BUTTON_DELAY_MS = 300

interface State {
  text: string
  cls: string
  side: Side
  tip: HTMLDivElement | null
  timer: ReturnType<typeof setTimeout> | null
  onEnter: () => void
  onLeave: () => void
}

const states = new WeakMap<HTMLElement, State>()

function read(binding: DirectiveBinding<TooltipValue>): { text: string; cls: string; side: Side } {
  const v = binding.value
  const text = typeof v === 'string' ? v : (v?.value ?? '')
  const cls = typeof v === 'object' && v ? (v.class ?? '') : ''
  const m = binding.modifiers
  const side: Side = m.top ? 'top' : m.left ? 'left' : m.right ? 'right' : 'bottom'
  return { text, cls, side }
}

function isButton(el: HTMLElement): boolean {
  return el.tagName === 'BUTTON' || el.getAttribute('role') === 'button'
}

function hide(s: State): void {
  if (s.timer) clearTimeout(s.timer)
  s.timer = null
  s.tip?.remove()
  s.tip = null
}

function position(el: HTMLElement, s: State): void {
  if (!s.tip) return
  const zoom = currentZoom()
  const r = el.getBoundingClientRect()
  const size = { width: s.tip.offsetWidth, height: s.tip.offsetHeight }
  const p = placeBeside({ left: r.left, top: r.top, width: r.width, height: r.height }, size, s.side, zoom, { x: window.scrollX, y: window.scrollY })
  s.tip.style.left = `${p.left}px`
  s.tip.style.top = `${p.top}px`
}

function show(el: HTMLElement, s: State): void {
  if (!s.text || s.tip) return
  const tip = document.createElement('div')
  tip.className = `kit-tooltip kit-tooltip-${s.side}${s.cls ? ' ' + s.cls : ''}`
  tip.setAttribute('role', 'tooltip')
  tip.textContent = s.text
  document.body.appendChild(tip)
  s.tip = tip
  position(el, s)
}

export const vTooltip: Directive<HTMLElement, TooltipValue> = {
  mounted(el, binding) {
    const s: State = {
      ...read(binding),
      tip: null,
      timer: null,
      onEnter: () => {
        if (s.timer || s.tip) return
        if (isButton(el)) s.timer = setTimeout(() => { s.timer = null; show(el, s) }, BUTTON_DELAY_MS)
        else show(el, s)
      },
      onLeave: () => hide(s),
    }
    states.set(el, s)
    el.addEventListener('mouseenter', s.onEnter)
    el.addEventListener('mouseleave', s.onLeave)
    el.addEventListener('click', s.onLeave)
    if (isButton(el) && s.text && !el.getAttribute('aria-label')) el.setAttribute('aria-label', s.text)
  },
  updated(el, binding) {
    const s = states.get(el)
    if (!s) return
    const next = read(binding)
    if (next.text === s.text && next.cls === s.cls && next.side === s.side) return
    Object.assign(s, next)
    if (s.tip) {
      if (!s.text) {
        hide(s)
        return
      }
      s.tip.textContent = s.text
      s.tip.className = `kit-tooltip kit-tooltip-${s.side}${s.cls ? ' ' + s.cls : ''}`
      position(el, s)
    }
  },
  beforeUnmount(el) {
    const s = states.get(el)
    if (!s) return
    hide(s)
    el.removeEventListener('mouseenter', s.onEnter)
    el.removeEventListener('mouseleave', s.onLeave)
    el.removeEventListener('click', s.onLeave)
    states.delete(el)
  },
}
