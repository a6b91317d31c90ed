// The task list's selection: a set of ids with an anchor, changed by clicks
// (alone, Ctrl/Command toggle, Shift range from the anchor in the shown
// order), by the rubber band and by select-all. The set is replaced on
// every change, so views that read it update.
import { computed, shallowRef, type Ref } from 'vue'
import type { ListedTask } from '../../store/download'

export interface ClickMods { ctrl: boolean; shift: boolean }

export function useSelection(displayed: Ref<ListedTask[]>) {
  const ids = shallowRef<ReadonlySet<string>>(new Set())
  let anchorId = ''
  let anchorIndex = -1

  const count = computed(() => ids.value.size)

  function set(next: Iterable<string>): void {
    ids.value = new Set(next)
  }

  function clear(): void {
    if (ids.value.size > 0) ids.value = new Set()
  }

  function has(id: string): boolean {
    return ids.value.has(id)
  }

  function indexOfAnchor(list: ListedTask[]): number {
    if (anchorId) {
      const i = list.findIndex((t) => t.id === anchorId)
      if (i >= 0) return i
    }
    return anchorIndex >= 0 && anchorIndex < list.length ? anchorIndex : -1
  }

  function click(t: ListedTask, index: number, mods: ClickMods): void {
    const list = displayed.value
    if (mods.shift) {
      const from = indexOfAnchor(list)
      const a = from < 0 ? index : Math.min(from, index)
      const b = from < 0 ? index : Math.max(from, index)
      const range = list.slice(a, b + 1).map((x) => x.id)
      set(mods.ctrl ? [...ids.value, ...range] : range)
    } else if (mods.ctrl) {
      const next = new Set(ids.value)
      if (next.has(t.id)) next.delete(t.id)
      else next.add(t.id)
      ids.value = next
    } else {
      set([t.id])
    }
    anchorId = t.id
    anchorIndex = index
  }

  function toggle(t: ListedTask, index: number): void {
    click(t, index, { ctrl: true, shift: false })
  }

  /** Keeps only ids still shown; a no-op when nothing left. */
  function prune(shown: readonly ListedTask[]): void {
    if (ids.value.size === 0) return
    const present = new Set(shown.map((t) => t.id))
    let dropped = false
    for (const id of ids.value) if (!present.has(id)) dropped = true
    if (dropped) set([...ids.value].filter((id) => present.has(id)))
  }

  return { ids, count, set, clear, has, click, toggle, prune }
}
