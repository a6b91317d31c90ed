import { describe, expect, it } from 'vitest'
import type { ListedTask } from '../src/store/download'
import type { DownloadTask, Task } from '../src/types/records'
import { normalizeBTTask } from '../src/lib/btEntry'
import { formatRemaining, formatSize, formatTaskSpeed, protocolBadge } from '../src/lib/taskFormat'
import {
  batchPauseOrder, batchStartOrder, errorTooltip, filterTasks, formatDateTime, isActive, isEditable, isResettable, isStartable,
  listedCategories, recheckState, rowProgress, searchMatcher, searchPlaceholder, seedingBlock, sortTasks, startHint, startLabel,
  startPauseItemLabel, statusCounts, type ListFilter,
} from '../src/lib/taskRules'

function http(id: string, extra: Partial<DownloadTask> = {}): DownloadTask {
  return { id, url: `https://h.example/${id}`, path: '/d', file_name: `${id}.bin`, total_size: 100, downloaded: 0, status: 'paused', speed: 0, eta: 0, ...extra }
}

function bt(id: string, extra: Partial<Task> = {}): ListedTask {
  return normalizeBTTask({ id, name: `${id}`, status: 'paused', selected_size: 100, selected_completed: 0, ...extra })
}

const complete = (extra: Partial<Task> = {}) => bt('c', { status: 'completed', selected_completed: 100, ...extra })

describe('entry rules', () => {
  it.each<[string, ListedTask, string]>([
    ['seeding switched off', complete({ seed_policy: { enabled: false, max_ratio: 0.1 } }), '请先在任务属性中开启“完成后做种”'],
    ['ratio reached', complete({ uploaded: 150, seed_policy: { enabled: true, max_ratio: 1.5 } }), '已达到做种停止比例，请先在任务属性中调整限制'],
    ['ratio not yet reached', complete({ uploaded: 149, seed_policy: { enabled: true, max_ratio: 1.5 } }), ''],
    ['duration reached', complete({ seed_policy: { enabled: true, max_duration_seconds: 60, seeded_seconds: 60 } }), '已达到做种停止时长，请先在任务属性中调整限制'],
    ['no limits (-1)', complete({ seed_policy: { enabled: true, max_ratio: -1, max_duration_seconds: -1, seeded_seconds: 9e9 } }), ''],
    ['not complete', bt('p', { uploaded: 1e9, seed_policy: { enabled: false } }), ''],
  ])('seeding block: %s', (_, t, want) => expect(seedingBlock(t)).toBe(want))

  it('a completed torrent at its ratio cannot start and says why', () => {
    const t = complete({ uploaded: 300, seed_policy: { enabled: true, max_ratio: 2 } })
    expect(isStartable(t)).toBe(false)
    expect(startHint(t)).toBe('已达到做种停止比例，请先在任务属性中调整限制')
    expect(startLabel(t)).toBe('启动任务不可用：已达到做种停止比例，请先在任务属性中调整限制')
    const free = complete({ seed_policy: { enabled: true } })
    expect([isStartable(free), startHint(free), startPauseItemLabel(free)]).toEqual([true, '启动任务（开始做种）', '开始做种'])
  })

  // [entry, active, startable, editable, resettable]
  it.each<[string, ListedTask, boolean, boolean, boolean, boolean]>([
    ['http downloading', http('a', { status: 'downloading', downloaded: 5 }), true, false, false, false],
    ['http paused with bytes', http('a', { downloaded: 5 }), false, true, true, true],
    ['http paused, nothing yet', http('a'), false, true, true, false],
    ['http paused with chunks', http('a', { chunks: [{ id: 0 }] }), false, true, true, true],
    ['http queued, file missing', http('a', { status: 'queued', file_missing: true }), false, true, true, true],
    ['http completed', http('a', { status: 'completed', downloaded: 100 }), false, false, true, false],
    ['http failed', http('a', { status: 'failed' }), false, true, true, true],
    ['http probing', http('a', { status: 'probing', file_missing: true }), false, true, true, false],
    ['bt queued', bt('q', { status: 'queued' }), true, false, true, false],
    ['bt seeding', bt('s', { status: 'seeding', selected_completed: 100 }), true, false, false, false],
    ['bt stopping', bt('s', { status: 'stopping' }), true, false, false, false],
    ['bt failed', bt('f', { status: 'failed' }), false, true, true, false],
    ['bt paused', bt('p'), false, true, true, false],
    ['bt delete_failed', bt('d', { status: 'delete_failed' }), false, false, false, false],
  ])('%s', (_, t, active, startable, editable, resettable) => {
    expect([isActive(t), isStartable(t), isEditable(t), isResettable(t)]).toEqual([active, startable, editable, resettable])
  })

  it.each<[string, ListedTask, string]>([
    ['complete and seeding', bt('x', { status: 'seeding', selected_completed: 100 }), 'enabled'],
    ['complete and queued', bt('x', { status: 'queued', selected_completed: 100 }), 'enabled'],
    ['partial and paused', bt('x', { selected_completed: 10 }), 'enabled'],
    ['partial and downloading', bt('x', { status: 'downloading', selected_completed: 10 }), 'disabled'],
    ['partial and queued', bt('x', { status: 'queued', selected_completed: 10 }), 'disabled'],
    ['nothing yet and paused', bt('x'), 'hidden'],
    ['http task', http('a', { downloaded: 50 }), 'hidden'],
  ])('recheck: %s', (_, t, want) => expect(recheckState(t)).toBe(want))

  it.each<[string, ListedTask, number | null]>([
    ['half done', http('a', { downloaded: 50 }), 50], ['rounded', http('a', { downloaded: 2, total_size: 3 }), 67],
    ['unknown total', http('a', { total_size: 0, downloaded: 9 }), 0], ['completed', http('a', { status: 'completed' }), null],
    ['queued', http('a', { status: 'queued' }), null], ['merging', http('a', { status: 'merging' }), null],
  ])('row bar: %s', (_, t, want) => expect(rowProgress(t)).toBe(want))
})

describe('formats', () => {
  it.each<[number | undefined, string]>([
    [undefined, '0 B'], [0.5, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'], [1025, '1 KB'],
    [1.255 * 1048576, '1.25 MB'], [5 * 1024 ** 4, '5 TB'], [3000 * 1024 ** 4, '3000 TB'],
  ])('size %s reads %s', (v, want) => expect(formatSize(v)).toBe(want))

  it('speed is "-" when nothing moves', () => {
    expect([formatTaskSpeed(0), formatTaskSpeed(undefined), formatTaskSpeed(2048)]).toEqual(['-', '-', '2 KB/s'])
  })

  it.each<[string, ListedTask, string]>([
    ['unknown', http('a'), '-'], ['seconds', http('a', { eta: 59e9 }), '59秒'], ['below a second', http('a', { eta: 0.5e9 }), '-'],
    ['minutes', http('a', { eta: 61e9 }), '1分 1秒'], ['hours', http('a', { eta: 3723e9 }), '1小时 2分'],
    ['completed', http('a', { status: 'completed', eta: 5e9 }), '-'],
    ['bt checking', bt('k', { status: 'checking', checking_progress: 42.6 }), '校验 43%'],
    ['bt checking past 100', bt('k', { status: 'checking', checking_progress: 180 }), '校验 100%'],
  ])('remaining time: %s', (_, t, want) => expect(formatRemaining(t)).toBe(want))

  it.each<[string, ListedTask, string]>([
    ['https', http('a'), 'HTTPS'], ['ftp upper case', http('a', { url: 'FTP://x/y' }), 'FTP'], ['bt', bt('b'), 'BT'],
    ['private bt', bt('b', { private: true, discovery_mode: '' }), 'PT'], ['pt mode', bt('b', { discovery_mode: 'pt' }), 'PT'],
    ['magnet url on an http record', http('a', { url: 'MAGNET:?xt=urn:btih:x' }), 'BT'], ['other scheme', http('a', { url: 'sftp://x' }), ''],
  ])('protocol badge: %s', (_, t, want) => expect(protocolBadge(t)).toBe(want))

  it('dates read as local "YYYY-MM-DD HH:MM:SS", invalid ones as nothing', () => {
    const d = new Date(2024, 0, 2, 3, 4, 5)
    expect(formatDateTime(d.toISOString())).toBe('2024-01-02 03:04:05')
    expect([formatDateTime('not a date'), formatDateTime(''), formatDateTime(undefined)]).toEqual(['', '', ''])
  })

  it('an error with a detail tail shows it as its own block', () => {
    expect(errorTooltip('连接超时（错误信息：dial tcp: i/o timeout）  ')).toBe('连接超时\n[详细错误]\ndial tcp: i/o timeout')
    expect(errorTooltip('磁盘已满')).toBe('磁盘已满')
  })
})

describe('search', () => {
  it.each<[string, string, boolean]>([
    ['*.iso', 'ubuntu-24.04.iso', true], ['*.iso', 'ubuntu.iso.torrent-notes.txt', true], ['*.iso', 'ubuntu-iso.zip', false],
    ['a?c', 'xxabcxx', true], ['a?c', 'ac', false], ['a?c', 'a中c', true], ['A?C', 'abc', true],
    ['(', 'file(1).zip', true], ['(', 'file.zip', false], ['[a-z]+', 'x[a-z]+y', true], ['[a-z]+', 'abc', false],
    ['.*', 'anything', false], ['^$|\\', '^$|\\', true], ['*(*)?', 'name (1)x', true], ['**', 'abc', true],
    ['plain', 'a plain name', true], ['a*b*c', 'aXXbYYc', true], ['a*b*c', 'aXXcYYb', false],
  ])('%s in %s: %s', (q, text, want) => expect(searchMatcher(q)(text.toLowerCase())).toBe(want))

  it('a pattern made to backtrack answers at once on a long name', () => {
    const name = 'a'.repeat(20000)
    expect(searchMatcher('*a*a*a*a*a*a*a*a*a*a*b')(name)).toBe(false)
  })

  it('placeholders follow the two switches', () => {
    expect([searchPlaceholder(true, true), searchPlaceholder(false, false), searchPlaceholder(true, false), searchPlaceholder(false, true)])
      .toEqual(['搜索任务...', '搜索任务...', '搜索文件名...', '搜索 URL...'])
  })
})

describe('filters and order', () => {
  const base: ListFilter = { type: 'all', status: 'all', category: 'all', categoriesOn: true, listedCategoryIds: new Set(['video']), search: '', byName: true, byURL: true }
  const list: ListedTask[] = [
    http('1', { status: 'downloading', file_name: 'movie.mkv', url: 'https://cdn/iso/1', category_id: 'video' }),
    http('2', { status: 'queued', file_name: 'disk.iso', category_id: 'gone' }),
    http('3', { status: 'merging', file_name: 'x.zip' }),
    bt('4', { status: 'fetching_metadata' }),
    bt('5', { status: 'seeding', selected_completed: 100 }),
    http('6', { status: 'failed' }),
    bt('7', { status: 'delete_failed' }),
  ]
  const ids = (f: Partial<ListFilter>) => filterTasks(list, { ...base, ...f }).map((t) => t.id)

  it.each<[string, Partial<ListFilter>, string[]]>([
    ['bt type', { type: 'bt' }, ['bt:4', 'bt:5', 'bt:7']],
    ['downloading group', { status: 'downloading' }, ['1', 'bt:4']],
    ['queued group with probing and merging', { status: 'queued' }, ['2', '3']],
    ['failed group', { status: 'failed' }, ['6', 'bt:7']],
    ['a listed category', { category: 'video' }, ['1']],
    ['uncategorized: empty, unlisted and bt', { category: 'uncategorized' }, ['2', '3', 'bt:4', 'bt:5', '6', 'bt:7']],
    ['categories off ignore the choice', { category: 'video', categoriesOn: false }, ['1', '2', '3', 'bt:4', 'bt:5', '6', 'bt:7']],
    ['search names only', { search: '*.iso', byURL: false }, ['2']],
    ['search urls only', { search: 'iso', byName: false }, ['1']],
    ['both switches off test both', { search: 'iso', byName: false, byURL: false }, ['1', '2']],
    ['type, then status, then search', { type: 'normal', status: 'queued', search: 'zip' }, ['3']],
  ])('%s', (_, f, want) => expect(ids(f)).toEqual(want))

  it('counts cover the chosen type only', () => {
    expect(statusCounts(list, 'all')).toEqual({ all: 7, downloading: 2, seeding: 1, queued: 2, completed: 0, paused: 0, failed: 2 })
    expect(statusCounts(list, 'bt')).toEqual({ all: 3, downloading: 1, seeding: 1, queued: 0, completed: 0, paused: 0, failed: 1 })
  })

  it('lists categories not switched off, in settings order', () => {
    const s = { file_categories: [{ id: 'b', name: '视频', enabled: true }, { id: 'a', name: '文档', enabled: false }, { id: 'c', name: '压缩包' }] }
    expect(listedCategories(s)).toEqual([{ id: 'b', name: '视频' }, { id: 'c', name: '压缩包' }])
    expect(listedCategories(null)).toEqual([])
  })

  it('sorts values as they are, missing as empty text, ties in list order', () => {
    const l = [http('a', { speed: 5 }), http('b', { speed: 10 }), http('c', { speed: 5 }), http('d', { speed: undefined as unknown as number })]
    expect(sortTasks(l, 'speed', 'desc').map((t) => t.id)).toEqual(['b', 'a', 'c', 'd'])
    expect(sortTasks(l, 'speed', 'asc').map((t) => t.id)).toEqual(['d', 'a', 'c', 'b'])
  })

  it('a batch start goes oldest first, unparsable dates as 0, ties by id', () => {
    const l = [http('9', { created_time: '2024-05-01T00:00:00Z' }), http('5', { created_time: 'bad' }), http('3', { created_time: '2024-01-01T00:00:00Z' }), http('4')]
    expect(batchStartOrder(l).map((t) => t.id)).toEqual(['4', '5', '3', '9'])
  })

  it('a batch pause takes queued entries first and keeps the order otherwise', () => {
    const l = [http('a', { status: 'downloading' }), http('b', { status: 'queued' }), bt('c', { status: 'seeding' }), http('d', { status: 'queued' })]
    expect(batchPauseOrder(l).map((t) => t.id)).toEqual(['b', 'd', 'a', 'bt:c'])
  })
})
