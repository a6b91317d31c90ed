// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import BTTaskDialog from '../src/components/bt/BTTaskDialog.vue'
import { toasts, clear as clearToasts } from '../src/kit/toast'
import { backendError, deferred, FakeBackend, flush } from './support/fakeBackend'

const HASH = 'c9e15763f722f23e98a29decdfae341b98d53056'
const MAGNET = `magnet:?xt=urn:btih:${HASH}`
const meta = (extra: Record<string, unknown> = {}) => ({
  name: 'show', info_hash_v1: HASH, multi_file: true, private: false,
  files: [{ index: 0, relative_path: 'a.mkv', size: 5000 }, { index: 1, relative_path: 'b.txt', size: 10 }], ...extra,
})

let backend: FakeBackend
beforeEach(() => {
  setActivePinia(createPinia())
  backend = new FakeBackend()
  backend.handle('GetSettings', () => ({ default_save_path: '/dl', bt_settings: {} }))
  backend.handle('BTCancelMagnetInspection', () => null).handle('BTRemoveMetadataPreview', () => null)
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
  clearToasts()
  document.body.innerHTML = ''
})

const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined

function open(props: Record<string, unknown>) {
  return mount(BTTaskDialog, { props: { visible: true, ...props }, attachTo: document.body })
}

describe('BitTorrent task dialog', () => {
  it('a created task whose start failed closes the dialog with a warning and keeps its preview', async () => {
    backend.handle('BTStartMagnetInspection', () => 'op1').handle('BTWaitMagnetInspection', () => ({ token: 'tok1', metadata: meta() }))
    backend.handle('BTCreateTask', () => {
      throw backendError('磁盘空间不足', { code: 'BT_START_FAILED', task_id: 'new1', message: '磁盘空间不足', details: { task_created: 'true' } })
    })
    backend.handle('BTGetTask', () => ({ id: 'new1', name: 'show', status: 'failed' }))
    const wrapper = open({ initialSource: { kind: 'magnet', value: MAGNET }, initialSourceType: 'magnet' })
    await flush(60)
    expect(backend.callsOf('BTStartMagnetInspection')[0]!.args).toEqual([{ magnet_uri: MAGNET, allow_public_discovery: true }])
    button('下一步')!.click()
    await flush()
    button('创建并开始')!.click()
    await flush(60)
    const req = backend.callsOf('BTCreateTask')[0]!.args[0] as Record<string, unknown>
    expect(req).toMatchObject({
      preview_token: 'tok1', save_root: '/dl', start: true, discovery_mode: 'bt',
      files: [{ index: 0, priority: 'normal' }, { index: 1, priority: 'normal' }],
      seed_policy: { enabled: false, max_ratio: 1, max_duration_seconds: 0, seeded_seconds: 0 },
    })
    expect(backend.callsOf('BTGetTask')[0]!.args).toEqual(['new1'])
    expect(toasts.map((t) => [t.severity, t.summary, t.detail])).toContainEqual(['warn', 'BT 任务已创建，但启动失败', '磁盘空间不足'])
    expect(wrapper.emitted('update:visible')).toEqual([[false]])
    await wrapper.setProps({ visible: false })
    await flush()
    expect(backend.callsOf('BTRemoveMetadataPreview')).toHaveLength(0)
    wrapper.unmount()
  })

  it('a duplicate info hash offers "定位任务", which asks to locate the existing task', async () => {
    backend.handle('BTStartMagnetInspection', () => 'op1').handle('BTWaitMagnetInspection', () => {
      throw backendError('任务已存在', { code: 'BT_DUPLICATE_INFOHASH', task_id: 'other', message: '任务已存在', details: { existing_task_id: 'old7' } })
    })
    const wrapper = open({ initialSource: { kind: 'magnet', value: MAGNET } })
    await flush(60)
    expect(document.body.textContent).toContain('BT_DUPLICATE_INFOHASH')
    button('定位任务')!.click()
    expect(wrapper.emitted('locate-task')).toEqual([['old7']])
    wrapper.unmount()
  })

  it('closing during an inspection leaves no operation and no preview', async () => {
    const wait = deferred<unknown>()
    backend.handle('BTStartMagnetInspection', () => 'op9').handle('BTWaitMagnetInspection', () => wait.promise)
    const wrapper = open({ initialSource: { kind: 'magnet', value: MAGNET } })
    await flush(60)
    await wrapper.setProps({ visible: false })
    await flush()
    expect(backend.callsOf('BTCancelMagnetInspection').map((c) => c.args)).toEqual([['op9']])
    wait.resolve({ token: 'late', metadata: meta() })
    await flush(60)
    expect(backend.callsOf('BTRemoveMetadataPreview').map((c) => c.args)).toEqual([['late']])
    wrapper.unmount()
  })

  it('a private .torrent forces PT and disables the mode switch', async () => {
    backend.handle('BTInspectTorrentFile', () => ({ token: 't', metadata: meta({ private: true }) }))
    const wrapper = open({ initialSource: { kind: 'torrent', value: '/x/p.torrent' }, initialSourceType: 'torrent' })
    await flush(60)
    ;[...document.querySelectorAll<HTMLButtonElement>('.bt-steps button')][0]!.click()
    await flush()
    const modes = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="发现模式"] button')]
    expect(modes.map((b) => [b.textContent, b.getAttribute('aria-checked'), b.disabled])).toEqual([['BT', 'false', true], ['PT', 'true', true]])
    wrapper.unmount()
  })

  it('with covers enabled, typing a magnet character by character asks once, 250 ms after the last keystroke', async () => {
    vi.useFakeTimers()
    localStorage.setItem('qorv-bt-whatslink-cover-enabled', 'true')
    backend.handle('GetWhatslinkScreenshots', () => ['https://img.example/1.jpg', ''])
    const wrapper = open({})
    await vi.advanceTimersByTimeAsync(0)
    const box = document.querySelector('textarea[aria-label="磁力链"]') as HTMLTextAreaElement
    for (const ch of MAGNET) {
      box.value += ch
      box.dispatchEvent(new Event('input'))
      await vi.advanceTimersByTimeAsync(50)
    }
    expect(backend.callsOf('GetWhatslinkScreenshots')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(250)
    expect(backend.callsOf('GetWhatslinkScreenshots').map((c) => c.args)).toEqual([[HASH]])
    expect(document.body.textContent).toContain('1 张内容封面')
    wrapper.unmount()
  })

  it.each([
    ['a paste', (box: HTMLTextAreaElement) => {
      box.value = ` ${MAGNET} `
      box.dispatchEvent(new Event('input'))
      box.dispatchEvent(new Event('paste'))
    }],
    ['a drop of a uri-list', (box: HTMLTextAreaElement) => {
      const ev = new Event('drop', { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown }
      ev.dataTransfer = { getData: (t: string) => (t === 'text/uri-list' ? `# comment\n${MAGNET}\n` : 'ignored') }
      box.dispatchEvent(ev)
    }],
  ])('%s of a magnet with a valid hash starts an inspection by itself', async (_, act) => {
    backend.handle('BTStartMagnetInspection', () => 'op1').handle('BTWaitMagnetInspection', () => deferred().promise)
    const wrapper = open({})
    await flush(40)
    act(document.querySelector('textarea[aria-label="磁力链"]') as HTMLTextAreaElement)
    await flush(40)
    expect(backend.callsOf('BTStartMagnetInspection').map((c) => c.args)).toEqual([[{ magnet_uri: MAGNET, allow_public_discovery: true }]])
    expect(document.body.textContent).toContain('正在获取 BT 元数据')
    wrapper.unmount()
  })

  it('a pasted text without a valid hash is only placed in the box', async () => {
    const wrapper = open({})
    await flush(40)
    const box = document.querySelector('textarea[aria-label="磁力链"]') as HTMLTextAreaElement
    box.value = 'magnet:?xt=urn:btih:tooshort'
    box.dispatchEvent(new Event('input'))
    box.dispatchEvent(new Event('paste'))
    await flush(40)
    expect(backend.callsOf('BTStartMagnetInspection')).toHaveLength(0)
    wrapper.unmount()
  })
})
