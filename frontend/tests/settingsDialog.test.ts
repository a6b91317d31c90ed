// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import SettingsDialog from '../src/components/settings/SettingsDialog.vue'
import BTTab from '../src/components/settings/BTTab.vue'
import GeneralTab from '../src/components/settings/GeneralTab.vue'
import { answer, currentConfirm } from '../src/kit/confirm'
import { form, closeEditors, emptyLists } from '../src/components/settings/formState'
import { normalizeSettings } from '../src/lib/settingsNormalize'
import { toasts, clear as clearToasts } from '../src/kit/toast'
import type { AppSettings } from '../src/types/records'
import { backendError, deferred, FakeBackend, flush } from './support/fakeBackend'

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
})
afterEach(() => {
  vi.useRealTimers()
  clearToasts()
  document.body.innerHTML = ''
})

function loadForm(s: AppSettings): void {
  closeEditors(form)
  form.settings = normalizeSettings(s, 'linux')
  form.lists = emptyLists()
}

describe('settings dialog', () => {
  it('asks both server statuses at creation and every 3 s while closed; a failed ask reads as stopped', async () => {
    vi.useFakeTimers()
    let aria2 = true
    backend.handle('GetAria2RPCStatus', () => aria2).handle('GetExtensionAPIStatus', () => { throw backendError('down') })
    const wrapper = mount(SettingsDialog, { props: { visible: false }, attachTo: document.body })
    await flush()
    expect([backend.callsOf('GetAria2RPCStatus').length, backend.callsOf('GetExtensionAPIStatus').length]).toEqual([1, 1])
    vi.advanceTimersByTime(2999)
    expect(backend.callsOf('GetAria2RPCStatus')).toHaveLength(1)
    aria2 = false
    vi.advanceTimersByTime(1)
    await flush()
    vi.advanceTimersByTime(3000)
    await flush()
    expect([backend.callsOf('GetAria2RPCStatus').length, backend.callsOf('GetExtensionAPIStatus').length]).toEqual([3, 3])
    wrapper.unmount()
    vi.advanceTimersByTime(9000)
    expect(backend.callsOf('GetAria2RPCStatus')).toHaveLength(3)
  })

  it('each opening reads the settings again and normalises them', async () => {
    backend.handle('GetSettings', () => ({ ui_scale: 0, bt_settings: { listen_ip: '::1' } })).handle('GetAppVersion', () => '1.2.3')
    const wrapper = mount(SettingsDialog, { props: { visible: false }, attachTo: document.body })
    await wrapper.setProps({ visible: true })
    await flush()
    expect(form.settings.ui_scale).toBe(100)
    expect(form.settings.bt_settings!.listen_ip).toBe('::')
    await wrapper.setProps({ visible: false })
    await wrapper.setProps({ visible: true })
    await flush()
    expect(backend.callsOf('GetSettings')).toHaveLength(2)
    wrapper.unmount()
  })
})

describe('BitTorrent tab', () => {
  const stats = (path: string, rules: number) => ({ enabled: path !== '', loaded: path !== '', rule_count: rules, configured_path: path, source_size: 2048 })

  it('a late statistics answer after a newer load is dropped', async () => {
    loadForm({ bt_settings: { ip_blocklist_path: '/new.p2p' } })
    const first = deferred<unknown>()
    let n = 0
    backend
      .handle('BTGetIPBlocklistStats', () => (++n === 1 ? first.promise : stats('/new.p2p', 20)))
      .handle('BTGetPeerFilterStats', () => ({ ip_rule_count: 3 }))
    const wrapper = mount(BTTab, { attachTo: document.body })
    const tab = wrapper.vm as unknown as { loadStats(r: boolean): Promise<void>; cancelStats(): void }
    const late = tab.loadStats(false)
    await tab.loadStats(false)
    first.resolve(stats('/old.p2p', 10))
    await late
    await flush()
    const rules = wrapper.findAll('.set-stat').find((e) => e.find('.k').text() === '有效规则')!
    expect(rules.find('.v').text()).toBe('20')
    expect(document.body.textContent).not.toContain('路径已修改')
    wrapper.unmount()
  })

  it('a changed blocklist path disables the reload until saved; a refresh failure is a toast', async () => {
    loadForm({ bt_settings: { ip_blocklist_path: '/a.p2p' } })
    backend.handle('BTGetIPBlocklistStats', () => stats('/a.p2p', 5)).handle('BTGetPeerFilterStats', () => ({}))
    const wrapper = mount(BTTab, { attachTo: document.body })
    const tab = wrapper.vm as unknown as { loadStats(r: boolean): Promise<void> }
    await tab.loadStats(false)
    await flush()
    const reload = () => wrapper.findAll('button').find((b) => b.text() === '重载已保存规则')!
    expect(reload().attributes('disabled')).toBeUndefined()
    form.settings.bt_settings!.ip_blocklist_path = '/b.p2p'
    await flush()
    expect(reload().attributes('disabled')).toBeDefined()
    expect(wrapper.text()).toContain('路径已修改，保存设置后才会生效并允许重载')

    backend.handle('BTGetPeerFilterStats', () => { throw backendError('统计不可用') })
    await tab.loadStats(true)
    expect(toasts.map((t) => [t.summary, t.detail])).toContainEqual(['读取 BT 统计失败', '统计不可用'])
    wrapper.unmount()
  })

  it('the last ticked address family cannot be cleared', async () => {
    loadForm({ bt_settings: { listen_ip: '0.0.0.0' } })
    backend.handle('BTGetIPBlocklistStats', () => ({})).handle('BTGetPeerFilterStats', () => ({}))
    const wrapper = mount(BTTab, { attachTo: document.body })
    const [v4, v6] = wrapper.findAll('input[type="checkbox"]').slice(0, 2)
    await v4!.setValue(false)
    expect(form.settings.bt_settings!.listen_ip).toBe('0.0.0.0')
    expect((v4!.element as HTMLInputElement).checked).toBe(true)
    await v6!.setValue(true)
    expect(form.settings.bt_settings!.listen_ip).toBe('')
    await v4!.setValue(false)
    expect(form.settings.bt_settings!.listen_ip).toBe('::')
    wrapper.unmount()
  })

  it('raising the per-task half-open limit above the global one raises the global one', async () => {
    loadForm({ bt_settings: { max_half_open_connections_per_task: 25, max_total_half_open_connections: 40 } })
    backend.handle('BTGetIPBlocklistStats', () => ({})).handle('BTGetPeerFilterStats', () => ({}))
    const wrapper = mount(BTTab, { attachTo: document.body })
    const field = wrapper.find('input[aria-label="每任务半开连接"]')
    await field.setValue('60')
    await field.trigger('change')
    expect(form.settings.bt_settings).toMatchObject({ max_half_open_connections_per_task: 60, max_total_half_open_connections: 60 })
    wrapper.unmount()
  })
})

describe('factory reset', () => {
  it.each([
    ['succeeds: the application quits', null, ['ResetSettingsAndTasks', 'Application.Quit'], null],
    ['fails: no quit, the error shown', '重置被拒绝', ['ResetSettingsAndTasks'], ['重置失败', '重置被拒绝']],
  ])('%s', async (_name, failure, calls, toast) => {
    loadForm({})
    backend.handle('ResetSettingsAndTasks', () => { if (failure) throw backendError(failure) })
    const wrapper = mount(GeneralTab, { props: { saving: false }, attachTo: document.body })
    await wrapper.findAll('button').find((b) => b.text() === '重置')!.trigger('click')
    expect(currentConfirm.value).toMatchObject({ header: '重置设置和任务列表', acceptLabel: '确认重置', danger: true })
    expect(backend.calls).toHaveLength(0)
    answer(true)
    await flush()
    expect(backend.calls.map((c) => c.method)).toEqual(calls)
    expect(wrapper.emitted('reset-started')?.length ?? 0).toBe(failure ? 0 : 1)
    if (toast) expect(toasts.map((t) => [t.summary, t.detail])).toContainEqual(toast)
    wrapper.unmount()
  })
})
