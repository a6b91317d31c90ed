import { describe, expect, it } from 'vitest'
import { concurrencyTooltip, footerLimitText, formatEta, formatLimitKB, formatLimitMB, formatSpeed, speedLimitTooltip } from '../src/lib/format'
import { applyCustomConcurrency, applyCustomSpeed, btConcurrency, concurrencyChoices, customSpeedPrefill, speedChoices } from '../src/lib/limits'
import { acceptsDragTypes, droppedText, extractURLs, parseDropSource, recognizeBTSource } from '../src/lib/sources'
import { platformOf, scaleFactor } from '../src/lib/uiScale'
import { placeBeside } from '../src/lib/placement'

const MB = 1048576

describe('formats', () => {
  it.each<[number | undefined, string]>([
    [undefined, '0 B/s'], [0, '0 B/s'], [-5, '0 B/s'], [512, '512 B/s'], [1023, '1023 B/s'], [1024, '1 KB/s'],
    [1536, '1.5 KB/s'], [1100, '1.1 KB/s'], [10 * MB, '10 MB/s'], [1.25 * MB, '1.3 MB/s'], [3 * 1024 * MB, '3 GB/s'], [5000 * 1024 * MB, '5000 GB/s'],
  ])('speed %s reads %s', (v, want) => expect(formatSpeed(v)).toBe(want))

  it.each<[number, string, string]>([
    [0, '不限', '不限'], [-1, '不限', '不限'], [MB, '1 MB/s', '1024 KB/s'], [1.5 * MB, '1.5 MB/s', '1536 KB/s'],
    [12.6 * MB, '13 MB/s', '12902 KB/s'], [1500, '0.0 MB/s', '1 KB/s'],
  ])('limit %s reads %s in MB/s and %s in KB/s', (v, mb, kb) => {
    expect(formatLimitMB(v)).toBe(mb)
    expect(formatLimitKB(v)).toBe(kb)
  })

  it('the footer names only the limits that are set', () => {
    expect(footerLimitText(0, 0, 0)).toBe('')
    expect(footerLimitText(10 * MB, 0, 0)).toBe('普通 10 MB/s')
    expect(footerLimitText(10 * MB, 2.5 * MB, 500 * 1024)).toBe('普通 10 MB/s · BT↓ 2.5 MB/s · BT↑ 500 KB/s')
    expect(footerLimitText(0, 0, 1024)).toBe('BT↑ 1 KB/s')
  })

  it('the header tooltips name every limit', () => {
    expect(speedLimitTooltip(0, 50 * MB, 100 * 1024)).toBe('普通下载 不限；BT 下载 50 MB/s；BT 上传 100 KB/s')
    expect(concurrencyTooltip(5, 3)).toBe('并发限制：普通下载 5，BT 3')
  })

  it.each<[number, string]>([[0, '--'], [1, '00:01'], [59e9, '00:59'], [61e9, '01:01'], [3723e9, '1:02:03'], [1.5e9, '00:02']])('eta %s reads %s', (ns, want) =>
    expect(formatEta(ns)).toBe(want))
})

describe('popover bounds', () => {
  it('a normal limit of 3 MB/s set elsewhere shows as "3 MB/s" before "自定义"', () => {
    const labels = speedChoices('MB/s', 3 * MB).map((c) => c.label)
    expect(labels).toEqual(['不限速', '10 MB/s', '50 MB/s', '100 MB/s', '200 MB/s', '500 MB/s', '1024 MB/s', '2048 MB/s', '3 MB/s', '自定义'])
    expect(speedChoices('KB/s', 50 * 1024).map((c) => c.label)).toEqual(['不限速', '10 KB/s', '50 KB/s', '100 KB/s', '200 KB/s', '500 KB/s', '1024 KB/s', '2048 KB/s', '自定义'])
    expect(speedChoices('MB/s', 0)).toHaveLength(9)
  })

  it.each<[number, 'MB/s' | 'KB/s', number]>([
    [0, 'KB/s', 1024], // a custom upload of 0 is raised to 1 KB/s
    [-7, 'MB/s', MB],
    [2.9, 'MB/s', 2 * MB],
    [1000000, 'MB/s', 999999 * MB],
    [Number.NaN, 'KB/s', 1024],
    [250, 'KB/s', 250 * 1024],
  ])('a custom speed of %s %s applies %s bytes/s', (input, unit, want) => expect(applyCustomSpeed(input, unit)).toBe(want))

  it.each<[number, 'MB/s' | 'KB/s', number]>([[0, 'MB/s', 100], [MB / 4, 'MB/s', 1], [2.6 * MB, 'MB/s', 3], [300 * 1024, 'KB/s', 300]])(
    'the custom field for %s in %s starts at %s', (current, unit, want) => expect(customSpeedPrefill(current, unit)).toBe(want))

  it.each<[number, number, number, number]>([
    [150, 100, 5, 100], // a custom normal concurrency of 150 is cut to 100
    [65, 64, 5, 64],
    [0, 100, 5, 1],
    [7.8, 64, 5, 7],
    [Number.NaN, 100, 6, 6],
  ])('custom concurrency %s (max %s, current %s) applies %s', (input, max, current, want) =>
    expect(applyCustomConcurrency(input, max, current)).toBe(want))

  it('concurrency choices are 1 to 10, another current value before "自定义"', () => {
    expect(concurrencyChoices(5).map((c) => c.label)).toEqual(['1 个', '2 个', '3 个', '4 个', '5 个', '6 个', '7 个', '8 个', '9 个', '10 个', '自定义'])
    expect(concurrencyChoices(32).slice(-2).map((c) => c.label)).toEqual(['32 个', '自定义'])
    expect([btConcurrency(0), btConcurrency(undefined), btConcurrency(3), btConcurrency(-2)]).toEqual([5, 5, 3, 1])
  })

  it.each([
    ['bottom', { left: 100 - 30, top: 40 + 8 }],
    ['top', { left: 70, top: 20 - 8 - 10 }],
    ['left', { left: 90 - 8 - 60, top: 25 }],
    ['right', { left: 110 + 8, top: 25 }],
  ] as const)('a tooltip %s of its element sits 8 px away, centred', (side, want) => {
    expect(placeBeside({ left: 90, top: 20, width: 20, height: 20 }, { width: 60, height: 10 }, side)).toEqual(want)
  })

  it('placement stays inside the top and left edges and is corrected for the zoom', () => {
    expect(placeBeside({ left: 2, top: 2, width: 10, height: 10 }, { width: 100, height: 30 }, 'top')).toEqual({ left: 0, top: 0 })
    // At zoom 2 the element's window box is twice its page box.
    expect(placeBeside({ left: 200, top: 100, width: 40, height: 20 }, { width: 20, height: 10 }, 'bottom', 2)).toEqual({ left: 100, top: 68 })
    // A popover near the right edge is pulled back into the window.
    expect(placeBeside({ left: 1250, top: 10, width: 20, height: 20 }, { width: 300, height: 200 }, 'bottom', 1, { x: 0, y: 0 }, { width: 1280, height: 800 })).toEqual({ left: 972, top: 38 })
  })
})

describe('task sources', () => {
  it('clipboard URLs: every http, https and ftp match up to a blank, any letter case', () => {
    expect(extractURLs('see HTTP://a.example/x and\tftp://h/f.iso, not mailto:x https://b/y?q=1')).toBe('HTTP://a.example/x\nftp://h/f.iso,\nhttps://b/y?q=1')
    expect(extractURLs('nothing here')).toBe('')
  })

  it.each<[string, unknown]>([
    ['  magnet:?xt=urn:btih:abc&dn=x more', { type: 'magnet', magnet: 'magnet:?xt=urn:btih:abc&dn=x' }],
    ['"/home/u/a b.TORRENT"', { type: 'torrent', path: '/home/u/a b.TORRENT', absolute: true }],
    ['C:\\dl\\x.torrent', { type: 'torrent', path: 'C:\\dl\\x.torrent', absolute: true }],
    ['x.torrent', { type: 'torrent', path: 'x.torrent', absolute: false }],
    ['https://h/x.torrent.html', null],
    ['https://h/x', null],
  ])('clipboard %j is %j', (text, want) => expect(recognizeBTSource(text)).toEqual(want))

  it('a dropped text holding a magnet link and two URLs gives the magnet link only', () => {
    const text = droppedText('# comment\nhttps://a/1\n\n  http://b/2  ', 'magnet:?xt=urn:btih:abc<br>')
    expect(text).toBe('https://a/1\nhttp://b/2\nmagnet:?xt=urn:btih:abc<br>')
    expect(parseDropSource(text)).toEqual({ kind: 'magnet', value: 'magnet:?xt=urn:btih:abc' })
  })

  it('dropped URLs come once each, cut at quotes and angle brackets; other text is refused', () => {
    expect(parseDropSource('<a href="https://a/1">https://a/1</a> ftp://c/3\'x')).toEqual({ kind: 'urls', value: 'https://a/1\nftp://c/3' })
    expect(parseDropSource('just words')).toBeNull()
    expect([acceptsDragTypes(['Files']), acceptsDragTypes(['text/uri-list']), acceptsDragTypes(['text/html'])]).toEqual([true, true, false])
  })
})

describe('ui scale', () => {
  it.each<[unknown, number]>([[300, 1], [75, 0.75], ['150', 1.5], [50, 0.5], [200, 2], [49, 1], [201, 1], ['x', 1], [null, 1]])('%j gives factor %s', (p, f) =>
    expect(scaleFactor(p)).toBe(f))

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
  ])('%s is %s', (ua, want) => expect(platformOf(ua)).toBe(want))
})
