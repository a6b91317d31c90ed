import { beforeEach, describe, expect, it, vi } from 'vitest'
import { normalizeBTSettings, normalizeSettings, normalizeTakeoverFilter, normalizeCategory, DEFAULT_BANNED_CLIENT_NAMES } from '../src/lib/settingsNormalize'
import {
  blocklistPathChanged, blocklistState, btProxyOptions, familiesOf, kibStored, loadedAt, mibShown, mibStored, seedHoursShown,
  seedRatioStored, seedSecondsStored, setGlobalHalfOpen, setPerTaskHalfOpen, setPreventDirect, sourceSize, speedStored, toggleFamily,
} from '../src/lib/btSettingsForm'
import { addSavePath, deletePreset, removeSavePath, savePreset, toggleDefaultSavePath } from '../src/lib/settingsPresets'
import { builtinCategories, finishCategory, finishRule, newRule, swapNeighbours } from '../src/lib/fileCategories'
import { COLLAPSE_KEY, insertDefaultRules, plausibleRegex, readCollapsed, validateTakeoverFilter } from '../src/lib/takeoverFilter'
import { emptyLists, form, closeEditors } from '../src/components/settings/formState'
import { saveSettingsForm, TOKEN_MISSING, type SaveUI } from '../src/components/settings/settingsSave'
import type { AppSettings } from '../src/types/records'
import { backendError, FakeBackend } from './support/fakeBackend'

describe('normalisation on load', () => {
  it.each([
    ['ui_scale 0', { ui_scale: 0 }, 'ui_scale', 100],
    ['ui_scale kept', { ui_scale: 125 }, 'ui_scale', 125],
    ['disk cache 0', { disk_cache_size: 0 }, 'disk_cache_size', 512],
    ['worker culling absent', {}, 'default_worker_culling', true],
    ['worker culling off kept', { default_worker_culling: false }, 'default_worker_culling', false],
    ['release memory absent', {}, 'release_memory_on_tray', true],
    ['launch at login absent', {}, 'launch_at_login', false],
    ['log level empty', { log_level: '' }, 'log_level', 'info'],
    ['unknown fingerprint', { tls_fingerprint: 'opera' }, 'tls_fingerprint', 'chrome'],
    ['plain TLS kept', { tls_fingerprint: 'golang' }, 'tls_fingerprint', 'golang'],
    ['extension ip empty', { extension_api_listen_ip: '' }, 'extension_api_listen_ip', '127.0.0.1'],
    ['categories switch made boolean', { enable_file_categories: 1 }, 'enable_file_categories', true],
    ['categories switch absent', {}, 'enable_file_categories', false],
    ['system icon absent off Windows', {}, 'use_system_icon', false],
  ] as const)('%s', (_name, raw, key, want) => {
    expect(normalizeSettings(raw as AppSettings, 'linux')[key]).toEqual(want)
  })

  it('leaves the record it was given untouched', () => {
    const raw: AppSettings = { ui_scale: 0, bt_settings: { listen_ip: '::1' } }
    normalizeSettings(raw, 'linux')
    expect(raw).toEqual({ ui_scale: 0, bt_settings: { listen_ip: '::1' } })
  })

  it.each([
    ['', ''], ['   ', ''], ['::1', '::'], ['fe80::1%eth0', '::'], ['192.168.1.10', '0.0.0.0'], ['0.0.0.0', '0.0.0.0'],
  ])('listen_ip %j becomes %j', (stored, want) => {
    expect(normalizeBTSettings({ listen_ip: stored }).listen_ip).toBe(want)
  })

  it('bt_settings: defaults fill gaps, protocols overlay all-on, default lists only when absent', () => {
    const bt = normalizeBTSettings({ max_active_tasks: 9, tracker_protocols: { udp: false }, banned_client_names: [], banned_peer_ips: null })
    expect(bt).toMatchObject({ max_active_tasks: 9, schema_version: 8, encryption_mode: 'preferred', max_total_half_open_connections: 100, default_seed_ratio: 1 })
    expect(bt.tracker_protocols).toEqual({ tcp: true, udp: false, http: true, https: true, ws: true, wss: true })
    expect(bt.banned_client_names).toEqual([])
    expect(bt.banned_peer_ips).toEqual([])
    expect(normalizeBTSettings({}).banned_client_names).toEqual(DEFAULT_BANNED_CLIENT_NAMES)
    expect(normalizeBTSettings({}).tracker_subscription_urls).toHaveLength(4)
  })

  it('takeover filter: order made a permutation, empty-valued rules dropped, fields defaulted', () => {
    const f = normalizeTakeoverFilter({
      schema_version: 0, list_order: ['whitelist', 'whitelist', 'greylist'],
      whitelist: [{ name: '  ', target: 'host', operator: 'like', value: ' zip ' }, { name: 'x', value: '  ' }],
    })
    expect(f.schema_version).toBe(1)
    expect(f.list_order).toEqual(['whitelist', 'blacklist'])
    expect(f.whitelist).toHaveLength(1)
    expect(f.whitelist[0]).toMatchObject({ name: '新规则', target: 'url', operator: 'contains', value: 'zip', enabled: true })
    expect(f.whitelist[0]!.id).toMatch(/^takeover-rule-[0-9a-z]+-[0-9a-z]{6}$/)
    expect(normalizeTakeoverFilter(undefined)).toMatchObject({ list_order: ['blacklist', 'whitelist'], whitelist_enabled: false, blacklist_enabled: false })
  })

  it('file category: ids generated, enabled unless false, empty mode and condition fields defaulted', () => {
    const c = normalizeCategory({ name: 'A', rules: [{ condition_mode: '', conditions: [{ value: 'iso' }] }] })
    expect(c.id).toMatch(/^cat-/)
    expect(c.enabled).toBe(true)
    expect(c.rules[0]).toMatchObject({ condition_mode: 'all', conditions: [{ target: 'extension', operator: 'equals', value: 'iso', case_sensitive: false }] })
    expect(c.rules[0]!.id).toMatch(/^rule-/)
  })
})

describe('BitTorrent form rules', () => {
  it.each([
    // listen_ip, family, on → listen_ip
    ['', 'ipv6', false, '0.0.0.0'],
    ['', 'ipv4', false, '::'],
    ['0.0.0.0', 'ipv4', false, '0.0.0.0'], // the last family cannot be cleared
    ['::', 'ipv6', false, '::'],
    ['::', 'ipv4', true, ''],
    ['0.0.0.0', 'ipv6', true, ''],
  ] as const)('listen_ip %j, %s → %s gives %j', (ip, family, on, want) => {
    expect(toggleFamily(ip, family, on)).toBe(want)
  })

  it('a stored IPv6 address ticks only IPv6 and saves "::"', () => {
    const bt = normalizeBTSettings({ listen_ip: '::1' })
    expect(familiesOf(bt.listen_ip)).toEqual({ ipv4: false, ipv6: true })
    expect(bt.listen_ip).toBe('::')
  })

  it.each([
    [60, 40, 60, 60],
    [30, 40, 30, 40],
    [99, 10, 64, 64], // per-task bound 64
    [0, 100, 1, 100],
  ])('per-task half-open %d with global %d → %d / %d', (perTask, global, wantPer, wantGlobal) => {
    const bt = { max_half_open_connections_per_task: 25, max_total_half_open_connections: global }
    setPerTaskHalfOpen(bt, perTask)
    expect([bt.max_half_open_connections_per_task, bt.max_total_half_open_connections]).toEqual([wantPer, wantGlobal])
  })

  it('the global half-open limit never drops below the per-task one', () => {
    const bt = { max_half_open_connections_per_task: 50, max_total_half_open_connections: 100 }
    setGlobalHalfOpen(bt, 20)
    expect(bt.max_total_half_open_connections).toBe(50)
    setGlobalHalfOpen(bt, 1000)
    expect(bt.max_total_half_open_connections).toBe(256)
  })

  it('unit conversions', () => {
    expect(mibShown(67108864)).toBe(64)
    expect(mibStored(0)).toBe(0)
    expect(mibStored(20000)).toBe(16384 * 1048576)
    expect(kibStored(1024)).toBe(1048576)
    expect(kibStored(1)).toBe(16 * 1024)
    expect(speedStored(-5)).toBe(0)
    expect(speedStored(512)).toBe(524288)
  })

  it.each([
    [-3, -1], [0, 0], [1.234, 1.23], ['', 0], ['abc', 0],
  ])('seed ratio %j stored as %j', (v, want) => {
    expect(seedRatioStored(v)).toBe(want)
  })

  it.each([
    [-0.5, -1], [0, 0], [1.5, 5400], [0.0001, 0], ['x', 0],
  ])('seed hours %j stored as %j seconds', (h, want) => {
    expect(seedSecondsStored(h)).toBe(want)
  })

  it('seed seconds shown as hours, -1 kept', () => {
    expect([seedHoursShown(5400), seedHoursShown(-1), seedHoursShown(1000)]).toEqual([1.5, -1, 0.28])
  })

  it('proxy options disable HTTP presets; the strict mode picks the first SOCKS5 preset', () => {
    const s: AppSettings = { proxy_presets: [{ name: 'h', type: 1 }, { name: 's1', type: 2 }, { name: 's2', type: 2 }], bt_settings: { proxy_preset: 'h' } }
    expect(btProxyOptions(s).map((o) => [o.label, o.disabled])).toEqual([
      ['不使用代理', false], ['h (HTTP，不支持 BT)', true], ['s1 (SOCKS5)', false], ['s2 (SOCKS5)', false],
    ])
    setPreventDirect(s, true)
    expect(s.bt_settings).toMatchObject({ prevent_direct_connections: true, proxy_preset: 's1' })
    s.bt_settings!.proxy_preset = 's2'
    setPreventDirect(s, true)
    expect(s.bt_settings!.proxy_preset).toBe('s2')
    const none: AppSettings = { proxy_presets: [{ name: 'h', type: 1 }], bt_settings: { proxy_preset: 'h' } }
    setPreventDirect(none, true)
    expect(none.bt_settings!.proxy_preset).toBe('')
  })

  it('blocklist texts', () => {
    expect([blocklistState({ loaded: true }), blocklistState({ enabled: true }), blocklistState(null)]).toEqual(['已加载', '加载失败', '未启用'])
    expect([sourceSize(1023), sourceSize(1024), sourceSize(10 * 1024), sourceSize(5 * 1048576), sourceSize(3 * 1073741824)])
      .toEqual(['1023 B', '1.00 KiB', '10.0 KiB', '5.00 MiB', '3.00 GiB'])
    expect(loadedAt('')).toBe('未加载')
    expect(loadedAt('0001-01-01T00:00:00Z')).toBe('未加载')
    expect(loadedAt(new Date(2026, 0, 2, 15, 4, 5).toISOString())).toBe('2026-01-02 15:04:05')
    expect(blocklistPathChanged('/a.dat', { configured_path: '/a.dat' })).toBe(false)
    expect(blocklistPathChanged('/b.dat', { configured_path: '/a.dat' })).toBe(true)
    expect(blocklistPathChanged('/A.dat', { configured_path: '/a.dat' }, true)).toBe(false)
  })
})

describe('presets', () => {
  function withProxies(): AppSettings {
    return {
      proxy_presets: [{ name: 'office', type: 2, address: '127.0.0.1', port: 1080 }, { name: 'home', type: 1, address: 'h', port: 8080 }],
      default_proxy_preset: 'office',
      bt_settings: { proxy_preset: 'office', prevent_direct_connections: true },
    }
  }

  it('renaming a proxy preset moves the default and the BitTorrent proxy with it, in place', () => {
    const s = withProxies()
    savePreset(s, 'proxy', { name: 'office2', type: 2, address: '127.0.0.2', port: 1081 }, 'office')
    expect((s.proxy_presets as { name: string }[]).map((p) => p.name)).toEqual(['office2', 'home'])
    expect(s.default_proxy_preset).toBe('office2')
    expect(s.bt_settings).toMatchObject({ proxy_preset: 'office2', prevent_direct_connections: true })
  })

  it('renaming a preset that nothing names leaves the defaults', () => {
    const s = withProxies()
    savePreset(s, 'proxy', { name: 'home2', type: 1, address: 'h', port: 8080 }, 'home')
    expect([s.default_proxy_preset, s.bt_settings!.proxy_preset]).toEqual(['office', 'office'])
  })

  it('deleting the preset BitTorrent uses clears it and switches the strict mode off', () => {
    const s = withProxies()
    deletePreset(s, 'proxy', 'office')
    expect((s.proxy_presets as { name: string }[]).map((p) => p.name)).toEqual(['home'])
    expect(s.default_proxy_preset).toBe('')
    expect(s.bt_settings).toMatchObject({ proxy_preset: '', prevent_direct_connections: false })
  })

  it('adding appends; a new preset with an existing name replaces it', () => {
    const s: AppSettings = { ftp_presets: [{ name: 'a', username: 'x' }] }
    savePreset(s, 'ftp', { name: 'b', username: 'y' }, null)
    savePreset(s, 'ftp', { name: 'a', username: 'z' }, null)
    expect(s.ftp_presets).toEqual([{ name: 'a', username: 'z' }, { name: 'b', username: 'y' }])
  })

  it('save paths: duplicates refused, deleting the default clears it, the star toggles', () => {
    const s: AppSettings = { save_path_history: ['/d'] }
    expect([addSavePath(s, ' /d '), addSavePath(s, '  '), addSavePath(s, ' /e ')]).toEqual(['exists', 'empty', 'added'])
    toggleDefaultSavePath(s, '/e')
    expect(s.default_preset_save_path).toBe('/e')
    toggleDefaultSavePath(s, '/e')
    expect(s.default_preset_save_path).toBe('')
    toggleDefaultSavePath(s, '/e')
    removeSavePath(s, '/e')
    expect([s.save_path_history, s.default_preset_save_path]).toEqual([['/d'], ''])
  })
})

describe('file categories', () => {
  it('the built-in list: seven categories, empty folders, the demo off, ids as stored', () => {
    const cats = builtinCategories()
    expect(cats.map((c) => [c.id, c.enabled])).toEqual([
      ['compressed', true], ['programs', true], ['documents', true], ['music', true], ['video', true], ['images', true], ['rule-demo', false],
    ])
    expect(cats.every((c) => c.save_path === '')).toBe(true)
    expect(cats[0]!.rules.map((r) => r.id)).toEqual(['compressed-extensions', 'compressed-split-wildcards', 'compressed-split-numbered'])
    expect(cats[0]!.rules[0]!.conditions).toHaveLength(41)
    expect(cats[6]!.rules.map((r) => r.id)).toEqual(['rule-demo-url-equals', 'rule-demo-url-contains', 'rule-demo-url-domain-suffix', 'rule-demo-url-wildcard', 'rule-demo-url-regex'])
    expect(new RegExp(cats[0]!.rules[2]!.conditions[0]!.value).test('a.part.r01')).toBe(true)
  })

  it.each([
    ['blank name', { name: '  ', values: ['iso'] }, '请输入规则名称'],
    ['only blank values', { name: 'r', values: ['', '  '] }, '规则至少需要一个有效条件'],
  ])('a rule with %s is refused', (_n, { name, values }, problem) => {
    const r = { ...newRule(), name, conditions: values.map((v) => ({ target: 'extension', operator: 'equals', value: v, case_sensitive: false })) }
    expect(finishRule(r)).toEqual({ problem })
  })

  it('a saved rule is trimmed and loses its empty conditions', () => {
    const r = { ...newRule(), name: ' r ', conditions: [{ target: 'extension', operator: 'equals', value: ' iso ', case_sensitive: false }, { target: 'url', operator: 'contains', value: '', case_sensitive: false }] }
    const out = finishRule(r)
    expect('rule' in out && [out.rule.name, out.rule.conditions.map((c) => c.value)]).toEqual(['r', ['iso']])
  })

  it.each([
    [true, 'c', 1, '分类规则未保存，请先保存或取消'],
    [false, ' ', 1, '请输入分类名称'],
    [false, 'c', 0, '分类至少需要一条规则'],
  ])('a category (rule editor open %s, name %j, %d rules) is refused', (open, name, rules, problem) => {
    const c = { id: 'c1', name, enabled: true, save_path: '', rules: Array.from({ length: rules }, newRule) }
    expect(finishCategory(c, open)).toEqual({ problem })
  })

  it('moving swaps neighbours and stops at the ends', () => {
    expect(swapNeighbours([1, 2, 3], 0, 1)).toEqual([2, 1, 3])
    expect(swapNeighbours([1, 2, 3], 0, -1)).toEqual([1, 2, 3])
  })
})

describe('takeover filter', () => {
  function filterWith(list: 'whitelist' | 'blacklist', rule: Record<string, unknown>) {
    const f = normalizeTakeoverFilter({})
    f[list] = [{ id: 'r', enabled: true, name: 'n', target: 'extension', operator: 'equals', value: 'zip', case_sensitive: false, ...rule }]
    return f
  }

  it.each([
    ['whitelist', { name: '  ' }, '白名单中存在名称为空的规则'],
    ['blacklist', { value: ' , ,' }, '黑名单规则「n」的匹配值不能为空'],
    ['whitelist', { operator: 'domain_suffix', target: 'extension' }, '白名单规则「n」的域名后缀匹配只能用于域名目标'],
    ['blacklist', { operator: 'regex', target: 'url', value: 'ok, (unclosed' }, '黑名单规则「n」的正则表达式无效'],
    ['whitelist', { operator: 'domain_suffix', target: 'domain', value: 'example.com' }, null],
    ['whitelist', { operator: 'regex', value: '(?i)^setup.*\\.exe$' }, null],
  ] as const)('%s rule %j → %j', (list, rule, want) => {
    expect(validateTakeoverFilter(filterWith(list, rule))).toBe(want)
  })

  it('the whitelist is checked before the blacklist', () => {
    const f = filterWith('blacklist', { name: '' })
    f.whitelist = [{ id: 'w', enabled: true, name: 'w', target: 'extension', operator: 'equals', value: '', case_sensitive: false }]
    expect(validateTakeoverFilter(f)).toBe('白名单规则「w」的匹配值不能为空')
  })

  it('RE2-only forms pass the first look; broken patterns do not', () => {
    expect(['(?P<n>a)b', '\\Aabc\\z', '(?s).+', '\\pL+'].map(plausibleRegex)).toEqual([true, true, true, true])
    expect(['a(b', '[z-a]', '*x'].map(plausibleRegex)).toEqual([false, false, false])
  })

  it('default rules go on top of the existing ones, both lists on, twice when asked twice', () => {
    const mine = { id: 'mine', name: 'mine', enabled: true, target: 'domain', operator: 'domain_suffix', value: 'corp.example', case_sensitive: false }
    const once = insertDefaultRules({ whitelist: [mine], blacklist: [] })
    expect([once.whitelist_enabled, once.blacklist_enabled]).toEqual([true, true])
    expect(once.whitelist.map((r) => r.name)).toEqual(['常见安装文件', '常见压缩格式', 'ZIP/7Z 数字分卷', 'RAR part 分卷', 'RAR/ZIP 旧式编号分卷', 'mine'])
    expect(once.blacklist).toHaveLength(5)
    expect(once.whitelist[0]!.id).toMatch(/^takeover-rule-default-/)
    const twice = insertDefaultRules(once)
    expect(twice.whitelist).toHaveLength(11)
    expect(twice.whitelist[10]).toEqual(mine)
    expect(validateTakeoverFilter(twice)).toBeNull()
    const [zip7z, part, old] = once.whitelist.slice(2, 5).map((r) => new RegExp(r.value))
    expect([zip7z!.test('a.7z.001'), part!.test('a.part12.rar'), old!.test('a.z01'), old!.test('a.zip')]).toEqual([true, true, true, false])
  })

  it.each([
    ['{"whitelist":true,"blacklist":false}', { whitelist: true, blacklist: false }],
    ['not json', { whitelist: false, blacklist: false }],
    [null, { whitelist: false, blacklist: false }],
  ])('collapse state %j', (stored, want) => {
    expect(readCollapsed({ getItem: (k: string) => (k === COLLAPSE_KEY ? stored : null) })).toEqual(want)
  })
})

describe('the save', () => {
  let backend: FakeBackend
  let ui: SaveUI & { toasts: { summary: string; detail?: string }[]; tabs: string[]; highlighted: string[]; tokenChecks: number }
  let running: { aria2: boolean; ext: boolean }

  function load(s: AppSettings): void {
    closeEditors(form)
    form.settings = normalizeSettings(s, 'linux')
    form.lists = emptyLists()
  }

  beforeEach(() => {
    backend = new FakeBackend()
    running = { aria2: false, ext: false }
    backend
      .handle('SaveSettings', () => null)
      .handle('GetAria2RPCStatus', () => running.aria2)
      .handle('StartAria2RPC', () => { running.aria2 = true })
      .handle('StopAria2RPC', () => { running.aria2 = false })
      .handle('GetExtensionAPIStatus', () => running.ext)
      .handle('StartExtensionAPI', () => { running.ext = true })
      .handle('StopExtensionAPI', () => { running.ext = false })
    ui = {
      toasts: [], tabs: [], highlighted: [], tokenChecks: 0,
      toast(m) { ui.toasts.push(m) },
      showTab(k) { ui.tabs.push(k) },
      highlightEditor(k) { ui.highlighted.push(k) },
      tokenCheck() { ui.tokenChecks++ },
    }
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })

  const order = () => backend.calls.map((c) => c.method)

  it('an open proxy editor blocks the save before the other editors after it', async () => {
    load({})
    form.presetEditors.proxy = { draft: { name: 'p' }, original: null }
    form.categoryEditor = { draft: normalizeCategory({}) }
    expect((await saveSettingsForm(form, 100, ui)).kind).toBe('refused')
    expect(ui.toasts[0]).toMatchObject({ summary: '提示', detail: '代理预设未保存，请先保存或取消' })
    expect([ui.tabs, ui.highlighted]).toEqual([['2'], ['proxy']])
    expect(order()).toEqual([])
  })

  it('the extension API on with a blank token shows the token and saves nothing', async () => {
    load({ extension_api_enabled: true, extension_api_token: '   ' })
    expect((await saveSettingsForm(form, 100, ui)).kind).toBe('refused')
    expect(ui.tokenChecks).toBe(1)
    expect(order()).toEqual([])
  })

  it('an invalid takeover rule switches to the extension tab', async () => {
    load({})
    form.settings.extension_takeover_filter = { ...normalizeTakeoverFilter({}), blacklist: [{ id: 'x', name: 'x', enabled: true, target: 'extension', operator: 'domain_suffix', value: 'zip', case_sensitive: false }] }
    await saveSettingsForm(form, 100, ui)
    expect(ui.toasts[0]).toMatchObject({ summary: '接管过滤规则无效', detail: '黑名单规则「x」的域名后缀匹配只能用于域名目标' })
    expect(ui.tabs).toEqual(['9'])
    expect(order()).toEqual([])
  })

  it('the strict proxy mode without a SOCKS5 preset is refused on the BitTorrent tab', async () => {
    load({ proxy_presets: [{ name: 'h', type: 1 }], bt_settings: { prevent_direct_connections: true, proxy_preset: 'h' } })
    await saveSettingsForm(form, 100, ui)
    expect(ui.tabs).toEqual(['11'])
    expect(ui.toasts[0]!.summary).toBe('BT 防直连设置无效')
    expect(order()).toEqual([])
  })

  it('saves the whole record with the lists, applies a changed scale and restarts a running enabled server once', async () => {
    load({ ui_scale: 125, aria2_rpc_enabled: true, aria2_rpc_token: 't' })
    form.lists.global_trackers = ' udp://a:1 \n\n http://b/announce '
    running.aria2 = true
    const out = await saveSettingsForm(form, 100, ui)
    expect(out).toMatchObject({ kind: 'saved', scale: 125 })
    expect(order()).toEqual([
      'SaveSettings', 'ApplyWindowScale',
      'GetAria2RPCStatus', 'StopAria2RPC', 'StartAria2RPC', 'GetAria2RPCStatus',
      'GetExtensionAPIStatus', 'GetExtensionAPIStatus',
    ])
    const saved = backend.callsOf('SaveSettings')[0]!.args[0] as AppSettings
    expect(saved.bt_settings!.global_trackers).toEqual(['udp://a:1', 'http://b/announce'])
    expect((saved.extension_takeover_filter as { updated_at: string }).updated_at).toMatch(/^\d{4}-\d\d-\d\dT/)
    expect(ui.toasts.at(-1)).toMatchObject({ summary: '保存成功', detail: '设置已更新' })
  })

  it('a backend refusal shows its own message (the backend is the authority on patterns)', async () => {
    load({ ui_scale: 100 })
    backend.handle('SaveSettings', () => { throw backendError('白名单规则「x」正则无效: missing ): (a') })
    expect((await saveSettingsForm(form, 100, ui)).kind).toBe('failed')
    expect(ui.toasts.at(-1)).toMatchObject({ summary: '保存失败', detail: '白名单规则「x」正则无效: missing ): (a' })
    expect(order()).toEqual(['SaveSettings'])
  })

  it('a token the backend finds missing at start keeps the dialog open after the save', async () => {
    load({ extension_api_enabled: true, extension_api_token: 'x' })
    backend.handle('StartExtensionAPI', () => { throw backendError(`启动失败: ${TOKEN_MISSING}`) })
    expect((await saveSettingsForm(form, 100, ui)).kind).toBe('token-missing')
    expect(ui.tokenChecks).toBe(1)
    expect(ui.toasts.some((t) => t.summary === '保存成功')).toBe(false)
    expect(backend.callsOf('SaveSettings')).toHaveLength(1)
  })

  it('a failing server operation is only logged', async () => {
    load({ aria2_rpc_enabled: true })
    backend.handle('StartAria2RPC', () => { throw backendError('端口被占用') })
    expect((await saveSettingsForm(form, 100, ui)).kind).toBe('saved')
  })
})
