import { describe, expect, it } from 'vitest'
import { isMagnetPaste, listedURLs, unwrapLink, unwrapText } from '../src/lib/linkUnwrap'
import { applyPreset, buildConfig, duplicateText, emptyForm, formFromTask, ipMismatchText, ipOverrideMismatches, speedLimitBytes } from '../src/lib/newTaskForm'
import { batchReport, cleanMessage, cutMiddle, failureToast, type LineFailure } from '../src/lib/taskMessages'
import { runCapped } from '../src/lib/probePool'

describe('wrapped links', () => {
  it.each<[string, string, string | null | undefined]>([
    ['thunder with GBK name', 'thunder://QUFodHRwOi8vZXhhbXBsZS5jb20v1tDOxM7EvP4uemlwWlo=', 'http://example.com/中文文件.zip'],
    ['thunder without "AA"', 'thunder://aHR0cDovL2V4YW1wbGUuY29tL25vYWEuemlwWlo=', null],
    ['scheme in any case', 'THUNDER://QUFIVFRQOi8vRXhhbXBsZS5jb20vYS5iaW5aWg==', 'HTTP://Example.com/a.bin'],
    ['flashget with "&" parameters', 'flashget://W0ZMQVNIR0VUXWh0dHBzOi8vZGwuZXhhbXBsZS5jb20vyO28/i5leGVbRkxBU0hHRVRd&abc=1&x', 'https://dl.example.com/软件.exe'],
    ['flashget without markers', 'flashget://ZnRwOi8vZnRwLmV4YW1wbGUuY29tL3B1Yi9hLmlzbw==', null],
    ['qqdl, the whole text', 'qqdl://ZnRwOi8vZnRwLmV4YW1wbGUuY29tL3B1Yi9hLmlzbw==', 'ftp://ftp.example.com/pub/a.iso'],
    ['not Base64', 'thunder://%%%', null],
    ['a plain URL', 'https://example.com/a', undefined],
  ])('%s', (_, line, want) => expect(unwrapLink(line)).toBe(want))

  it('rewrites wrapped lines, drops and counts the unusable ones', () => {
    const text = [
      '  thunder://QUFodHRwOi8vZXhhbXBsZS5jb20v1tDOxM7EvP4uemlwWlo=  ',
      'https://keep.example/a',
      'thunder://aHR0cDovL2V4YW1wbGUuY29tL25vYWEuemlwWlo=',
      'thunder://QUFtYWduZXQ6P3h0PXVybjpidGloOmFiY1pa',
    ].join('\n')
    expect(unwrapText(text)).toEqual({ text: 'http://example.com/中文文件.zip\nhttps://keep.example/a', changed: true, removed: 2 })
    const plain = 'https://a/1\r\n  not a url'
    expect(unwrapText(plain)).toEqual({ text: plain, changed: false, removed: 0 })
  })

  it('lists only http, https and ftp lines, trimmed', () => {
    expect(listedURLs(' https://a/1 \nmagnet:?xt=1\n\nFTP://b/2\nhttpx://c\nhttp:/d')).toEqual(['https://a/1', 'FTP://b/2'])
  })

  it('recognises a pasted magnet link', () => {
    expect([isMagnetPaste('  MAGNET:?xt=urn:btih:1'), isMagnetPaste('see magnet:?xt'), isMagnetPaste('magnet:x')]).toEqual([true, false, false])
  })
})

describe('the config sent', () => {
  it('holds exactly the keys, in order, with the derived values', () => {
    const form = { ...emptyForm(), refererFromURL: true, referer: 'ignored', speedLimitOn: true, speedLimitMB: 1.5, proxyType: 1, proxyAddress: '  ' }
    const c = buildConfig(form, 'https://user@dl.example.com:8443/path/a.iso?x=1')
    expect(Object.keys(c)).toEqual(['url', 'file_name', 'thread_count', 'smart_chunking', 'target_ip', 'user_agent', 'no_user_agent', 'referer',
      'cookie', 'raw_headers', 'validate_certificate', 'network_protocol', 'speed_limit', 'proxy_type', 'proxy_address', 'proxy_port',
      'proxy_username', 'proxy_password', 'ftp_username', 'ftp_password', 'ftp_passive_mode', 'headers'])
    expect([c.referer, c.speed_limit, c.proxy_address, c.headers]).toEqual(['https://dl.example.com:8443/', 1572864, '127.0.0.1', {}])
    expect(buildConfig({ ...form, refererFromURL: true }, 'not a url').referer).toBe('not a url')
    expect(buildConfig({ ...form, proxyType: 0 }, '').proxy_address).toBe('')
  })

  it.each<[boolean, number, number]>([
    [true, 1, 1048576], [true, 0.01, 10485], [true, 2.55, 2673868], [true, 9999.99, 10485749514], [false, 5, 0], [true, 0, 0], [true, Number.NaN, 0],
  ])('limit on=%s, %s MB/s sends %s bytes/s', (on, mb, want) => expect(speedLimitBytes({ speedLimitOn: on, speedLimitMB: mb })).toBe(want))

  it('an edit loads the task back; missing flags read as their defaults', () => {
    const f = formFromTask({ id: '1', url: 'http://a/b', path: '/p', file_name: 'b', total_size: 0, downloaded: 0, status: 'paused', speed: 0, eta: 0,
      config: { thread_count: 0, speed_limit: 3 * 1048576 + 5000, network_protocol: '', proxy_type: 2 } })
    expect([f.threadCount, f.smartChunking, f.validateCertificate, f.networkProtocol, f.speedLimitOn, f.speedLimitMB, f.proxyType, f.ftpPassiveMode])
      .toEqual([8, true, true, 'auto', true, 3, 2, true])
  })

  it('presets copy their own fields', () => {
    const f = emptyForm()
    applyPreset(f, 'ftp', { name: 'x', username: 'u', password: 'p' })
    applyPreset(f, 'proxy', { name: 'p', type: 2, address: '10.0.0.1', port: 1080 })
    applyPreset(f, 'ip', { name: 'i', target: '1.2.3.4' })
    expect([f.ftpUsername, f.ftpPassword, f.ftpPassiveMode, f.proxyType, f.proxyAddress, f.proxyPort, f.targetIP]).toEqual(['u', 'p', true, 2, '10.0.0.1', 1080, '1.2.3.4'])
  })
})

describe('IP override check', () => {
  it.each<[string, string, string[]]>([
    ['auto', '::1, 1.2.3.4', []],
    ['ipv6', '1.2.3.4, ::1, example.com', ['1.2.3.4']],
    ['ipv6', '256.1.1.1, 1.2.3', []],
    ['ipv4', ' 2001:db8::1 ,1.2.3.4, ::ffff:1.2.3.4, host:8080', ['2001:db8::1']],
    ['ipv4', '1:2:3:4:5:6:7:8:9, 12345::1, fe80::1', ['fe80::1']],
    ['ipv4', '', []],
  ])('%s with "%s"', (proto, list, want) => expect(ipOverrideMismatches(proto, list)).toEqual(want))

  it('names the protocol and the entries', () => {
    expect(ipMismatchText('ipv6', ['1.2.3.4', '5.6.7.8'])).toBe('当前协议为 IPV6，以下 IP 与协议不匹配，请移除或切换协议：1.2.3.4, 5.6.7.8')
  })
})

describe('messages and the batch report', () => {
  it.each<[unknown, string]>([
    ['', '未知错误'], ['   ', '未知错误'], [null, '未知错误'], [new Error('Error:   连接  被拒绝\n'), '连接 被拒绝'],
    ['服务器返回状态: 404 Not Found', '404 Not Found'], ['ERROR: 服务器返回状态:  403', '403'],
    ['{"message":"","error":"Error: 超时"}', '超时'], ['Error: {"cause":{"message":"磁盘已满"}}', '磁盘已满'], ['{"kind":"io"}', 'io'],
    [{ message: '记录里的消息' }, '记录里的消息'], ['{"other":1}', '{"other":1}'], ['Error:', '未知错误'],
  ])('%j cleans to %s', (err, want) => expect(cleanMessage(err)).toBe(want))

  it.each<[string, number, string]>([['abcdefghij', 10, 'abcdefghij'], ['abcdefghijk', 10, 'abcde…hijk'], ['一二三四五六', 5, '一二…五六'], ['abc', 2, 'a…']])('cut %s to %s', (t, n, want) => {
    expect(cutMiddle(t, n)).toBe(want)
    expect(Array.from(cutMiddle(t, n)).length).toBeLessThanOrEqual(n)
  })

  it('groups by message: at most 5 groups, 6 line numbers then "等"', () => {
    const failures: LineFailure[] = []
    for (let i = 1; i <= 8; i++) failures.push({ line: i, url: `http://a/${i}`, error: 'Error: 无法获取文件大小（流式传输，仅支持单任务模式）' })
    for (let g = 0; g < 6; g++) failures.push({ line: 9 + g, url: `http://b/${g}`, error: `错误 ${g}` })
    const r = batchReport(failures, '未添加任何任务')
    expect(r.title).toBe('14 个链接验证失败')
    expect(r.detail.split('\n')).toEqual([
      '未添加任何任务', '无法获取文件大小（流式传输，仅支持单任务模式）：第 1、2、3、4、5、6 等 8 行',
      '错误 0：第 9 行', '错误 1：第 10 行', '错误 2：第 11 行', '错误 3：第 12 行', '另有 2 种错误，点击复制查看完整详情',
    ])
    expect(r.copyText.startsWith('14 个链接验证失败\n未添加任何任务\n\n第 1 行\n链接：http://a/1\n原因：无法获取文件大小（流式传输，仅支持单任务模式）\n原始错误：Error: 无法获取文件大小')).toBe(true)
    expect(r.copyText.endsWith('第 14 行\n链接：http://b/5\n原因：错误 5')).toBe(true)
  })

  it('a long message is cut to 72 in the detail and kept whole in the copy text', () => {
    const long = 'x'.repeat(100)
    const r = batchReport([{ line: 2, url: 'u', error: long }], '未开始任何任务')
    expect(r.detail.split('\n')[1]).toBe(`${'x'.repeat(36)}…${'x'.repeat(35)}：第 2 行`)
    expect(r.copyText).toContain(`原因：${long}`)
    const longer = `Error: ${'y'.repeat(130)}`
    expect(failureToast('添加任务失败', longer)).toEqual({
      detail: `${'y'.repeat(60)}…${'y'.repeat(59)}`, copyText: `添加任务失败\n原因：${'y'.repeat(130)}\n原始错误：${longer}`,
    })
  })

  it('duplicate lines are named with ", " and one or several', () => {
    expect(duplicateText([2])).toBe('第 2 个链接已存在，已为您选中对应任务')
    expect(duplicateText([1, 3])).toBe('第 1, 3 个链接已存在，已为您选中这些任务')
  })
})

describe('capped probes', () => {
  it('keeps at most 8 in flight, answers in input order and drops the queued ones once cancelled', async () => {
    let inFlight = 0
    let peak = 0
    let started = 0
    let cancel = false
    const gates: (() => void)[] = []
    const run = (n: number) => {
      started++
      inFlight++
      peak = Math.max(peak, inFlight)
      return new Promise<number>((resolve, reject) => gates.push(() => {
        inFlight--
        if (n === 3) reject(new Error('失败 3'))
        else resolve(n * 10)
      }))
    }
    const items = Array.from({ length: 1000 }, (_, i) => i)
    const all = runCapped(items, run, { cancelled: () => cancel })
    const tick = () => new Promise((r) => setTimeout(r, 0))
    await tick()
    expect(started).toBe(8)
    for (let round = 0; round < 3; round++) {
      for (const open of gates.splice(0)) open()
      await tick()
    }
    expect(started).toBe(32)
    cancel = true
    for (const open of gates.splice(0)) open()
    const results = await all
    expect(peak).toBe(8)
    expect(started).toBe(32)
    expect(results[0]).toEqual({ ok: true, value: 0 })
    expect(results[3]).toMatchObject({ ok: false, error: new Error('失败 3') })
    expect(results[31]).toEqual({ ok: true, value: 310 })
    expect(results[32]).toEqual({ ok: false, cancelled: true })
    expect(results.length).toBe(1000)
  })
})
