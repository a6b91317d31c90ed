// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, ref, withDirectives } from 'vue'
import { vTooltip, BUTTON_DELAY_MS } from '../src/kit/tooltip'
import { add, clear, toasts, toastCopyText } from '../src/kit/toast'

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
  clear()
})

function host(tag: string, text: ReturnType<typeof ref<string>>) {
  return defineComponent({ render: () => withDirectives(h(tag, { class: 'target' }, 'x'), [[vTooltip, text.value, '', { top: false }]]) })
}

const tips = () => document.querySelectorAll('.kit-tooltip')

describe('tooltips', () => {
  it('a button shows its tooltip after 300 ms, once, and loses it on leave or click', async () => {
    vi.useFakeTimers()
    const text = ref('切换主题')
    const w = mount(host('button', text), { attachTo: document.body })
    const el = w.find('.target').element
    el.dispatchEvent(new Event('mouseenter'))
    vi.advanceTimersByTime(BUTTON_DELAY_MS - 1)
    expect(tips()).toHaveLength(0)
    vi.advanceTimersByTime(1)
    el.dispatchEvent(new Event('mouseenter'))
    expect(tips()).toHaveLength(1)
    expect(tips()[0]!.textContent).toBe('切换主题')
    expect(el.getAttribute('aria-label')).toBe('切换主题')
    // A changed text updates the visible tooltip.
    text.value = '已切换'
    await w.vm.$nextTick()
    expect(tips()[0]!.textContent).toBe('已切换')
    el.dispatchEvent(new Event('click'))
    expect(tips()).toHaveLength(0)
    // Leaving before the delay shows nothing.
    el.dispatchEvent(new Event('mouseenter'))
    el.dispatchEvent(new Event('mouseleave'))
    vi.advanceTimersByTime(BUTTON_DELAY_MS)
    expect(tips()).toHaveLength(0)
    w.unmount()
  })

  it('other elements show it at once; unmounting removes it', () => {
    const w = mount(host('span', ref('普通下载 不限')), { attachTo: document.body })
    w.find('.target').element.dispatchEvent(new Event('mouseenter'))
    expect(tips()).toHaveLength(1)
    w.unmount()
    expect(tips()).toHaveLength(0)
  })
})

describe('toasts', () => {
  it('a toast with a life goes away after it; the copy text is the given one or summary and detail', () => {
    vi.useFakeTimers()
    add({ severity: 'warn', summary: 'Aria2 RPC 拦截', detail: '任务已存在，跳过添加:\nhttp://h/x', life: 5000 })
    add({ severity: 'error', summary: '保存失败', detail: '磁盘已满', data: { copyText: 'full text' } })
    expect(toasts.map((t) => toastCopyText(t))).toEqual(['Aria2 RPC 拦截\n任务已存在，跳过添加:\nhttp://h/x', 'full text'])
    vi.advanceTimersByTime(5000)
    expect(toasts.map((t) => t.summary)).toEqual(['保存失败'])
  })
})
