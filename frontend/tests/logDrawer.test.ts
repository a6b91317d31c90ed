// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import LogDrawer from '../src/components/log/LogDrawer.vue'
import { logType, makeLogEntry, stripLeadingDate, appendLogEntry, logCopyText, type LogEntry } from '../src/lib/logLines'
import { FakeBackend } from './support/fakeBackend'

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('log drawer', () => {
  it('the 501st line drops lines 1 to 100 and leaves 401; it collects while closed', async () => {
    const wrapper = mount(LogDrawer, { props: { visible: false }, attachTo: document.body })
    for (let i = 1; i <= 501; i++) backend.push('app_log', `line ${i}`)
    const entries = (wrapper.vm as unknown as { entries: LogEntry[] }).entries
    expect(entries).toHaveLength(401)
    expect(entries[0]!.content).toBe('line 101')
    expect(entries[400]!.content).toBe('line 501')
    await wrapper.setProps({ visible: true })
    expect(document.body.textContent).toContain('401 条条目')
    expect(document.querySelectorAll('.log-line')).toHaveLength(401)
    wrapper.unmount()
  })

  it('shows lines without the logger date, with the arrival time, coloured by type; clearing empties it', async () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date(2026, 11, 17, 9, 5, 7))
    const wrapper = mount(LogDrawer, { props: { visible: true }, attachTo: document.body })
    expect(document.body.textContent).toContain('暂无日志输出...')
    backend.push('app_log', '2024/05/06 12:34:56 [Task] 下载失败: ftp://user:xxxxx@127.0.0.1/a.iso')
    backend.push('app_log', '[BT] 做种成功')
    await wrapper.vm.$nextTick()
    const lines = [...document.querySelectorAll('.log-line')].map((l) => [l.getAttribute('data-type'), l.textContent?.trim()])
    expect(lines).toEqual([
      ['error', '[2026-12-17 09:05:07] [Task] 下载失败: ftp://user:xxxxx@127.0.0.1/a.iso'],
      ['success', '[2026-12-17 09:05:07] [BT] 做种成功'],
    ])
    const clear = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('清空日志'))!
    clear.click()
    await wrapper.vm.$nextTick()
    expect(document.body.textContent).toContain('0 条条目')
    const toggle = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('实时滚动'))!
    expect(toggle.textContent?.trim()).toBe('实时滚动: 开启')
    toggle.click()
    await wrapper.vm.$nextTick()
    expect(toggle.textContent?.trim()).toBe('实时滚动: 关闭')
    wrapper.unmount()
  })

  it('stops listening when it goes away', () => {
    const wrapper = mount(LogDrawer, { props: { visible: false } })
    expect(backend.client.listenerCount('app_log')).toBe(1)
    wrapper.unmount()
    expect(backend.client.listenerCount('app_log')).toBe(0)
  })
})

describe('log lines', () => {
  it.each([
    ['2024/05/06 12:34:56 [A] x', '[A] x'],
    ['2024-05-06 12:34:56.789123   [A] x', '[A] x'],
    ['2024/05/06   仅日期', '仅日期'],
    ['2024/05/06', '2024/05/06'],
    ['2024/5/6 12:00:00 x', '2024/5/6 12:00:00 x'],
    ['x 2024/05/06 12:34:56', 'x 2024/05/06 12:34:56'],
  ])('%j shows as %j', (line, want) => expect(stripLeadingDate(line)).toBe(want))

  it.each([
    ['[Dial] ERROR refused', 'error'], ['保存失败', 'error'], ['an error here', 'error'], ['WARN low disk', 'warn'],
    ['警告: 磁盘将满', 'warn'], ['SUCCESS', 'success'], ['创建成功', 'success'], ['失败后重试成功', 'error'], ['[Task] 开始下载', 'info'],
  ])('%j is %s', (text, want) => expect(logType(text)).toBe(want))

  it('entries carry the arrival time in milliseconds plus a fraction; copying joins time and text', () => {
    const at = new Date(2026, 0, 2, 3, 4, 5)
    const e = makeLogEntry('a', at, () => 0.25)
    expect(e).toEqual({ id: at.getTime() + 0.25, time: '2026-01-02 03:04:05', content: 'a', type: 'info' })
    const list: LogEntry[] = []
    appendLogEntry(list, e)
    appendLogEntry(list, makeLogEntry('b 失败', at, () => 0.5))
    expect(logCopyText(list)).toBe('[2026-01-02 03:04:05] a\n[2026-01-02 03:04:05] b 失败')
  })
})
