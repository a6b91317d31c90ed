import { describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import { fnv1a32 } from '../src/bridge/fnv1a'
// @ts-expect-error plain JavaScript modules of the generator
import { generate } from '../scripts/gen-bindings.mjs'
// @ts-expect-error plain JavaScript modules of the generator
import { fnv1a32 as generatorFnv } from '../scripts/fnv1a.mjs'
import { BUILTINS, METHODS, SERVICE } from '../src/bridge/bindings.gen'
import { bridgeSocketURL, tokenFromHash, nativeCarrier } from '../src/bridge/carrier'
import { BridgeClient, BridgeError } from '../src/bridge/client'
import type { Carrier } from '../src/bridge/carrier'

describe('binding ids', () => {
  // Reference values from an independent implementation of 32-bit FNV-1a.
  const vectors: [string, number][] = [
    ['', 2166136261],
    ['a', 3826002220],
    ['qorv.App.GetTasks', 3041564056],
    ['qorv.App.GetSettings', 1626412115],
    ['qorv.App.BTCreateTask', 2964893125],
    ['Window.Close', 1087372263],
    ['qorv.App.任务', 1922288914],
  ]
  it.each(vectors)('fnv1a32(%j) = %d in the page and in the generator', (text, want) => {
    expect(fnv1a32(text)).toBe(want)
    expect(generatorFnv(text)).toBe(want)
  })

  it('the generated table gives every method its qualified name and that name\'s id', () => {
    const entries = Object.entries(METHODS)
    expect(entries.length).toBe(61)
    const ids = new Set<number>()
    for (const [name, b] of entries) {
      expect(b.qualified).toBe(`${SERVICE}.${name}`)
      expect(b.id).toBe(fnv1a32(b.qualified))
      ids.add(b.id)
    }
    expect(ids.size).toBe(entries.length)
    for (const [name, b] of Object.entries(BUILTINS)) {
      expect(b.qualified).toBe(name)
      expect(b.id).toBe(fnv1a32(name))
    }
  })

  it('the generated file is up to date with the manifest', () => {
    const manifest = JSON.parse(readFileSync(new URL('../../src/ui/bindings.json', import.meta.url), 'utf8'))
    const onDisk = readFileSync(new URL('../src/bridge/bindings.gen.ts', import.meta.url), 'utf8')
    expect(generate(manifest)).toBe(onDisk)
  })

  it('the generator refuses unknown types and colliding names', () => {
    expect(() => generate({ service: 's', methods: [{ name: 'X', params: [{ name: 'a', type: 'blob' }], result: 'void' }] })).toThrow(/unknown type/)
    expect(() => generate({ service: 's', methods: [{ name: 'X', params: [], result: 'void' }, { name: 'X', params: [], result: 'void' }] })).toThrow(/share the id/)
  })
})

function pairedCarrier() {
  const sent: Record<string, unknown>[] = []
  let receive: (text: string) => void = () => {}
  const carrier: Carrier = {
    kind: 'memory',
    send: (text) => sent.push(JSON.parse(text)),
    onMessage: (r) => (receive = r),
  }
  return { carrier, sent, deliver: (msg: unknown) => receive(JSON.stringify(msg)), raw: (text: string) => receive(text) }
}

describe('bridge client', () => {
  it('matches replies that arrive out of order to their calls', async () => {
    const { carrier, sent, deliver } = pairedCarrier()
    const client = new BridgeClient(carrier)
    const version = client.call('GetAppVersion')
    const tasks = client.call('GetTasks')
    const status = client.call('GetExtensionAPIStatus')
    expect(sent.map((m) => [m.t, 'b' in m ? m.b : m.n])).toEqual([
      ['call', METHODS.GetAppVersion.id],
      ['call', METHODS.GetTasks.id],
      // One of the five methods the page calls by name.
      ['call', 'qorv.App.GetExtensionAPIStatus'],
    ])
    deliver({ t: 'ret', id: sent[2]!.id, ok: true, v: true })
    deliver({ t: 'ret', id: sent[1]!.id, ok: true, v: [{ id: '1' }] })
    deliver({ t: 'ret', id: sent[0]!.id, ok: true, v: '1.0.4' })
    await expect(version).resolves.toBe('1.0.4')
    await expect(tasks).resolves.toEqual([{ id: '1' }])
    await expect(status).resolves.toBe(true)
  })

  it('rejects with the backend message and cause; unknown ids and bad text are ignored', async () => {
    const { carrier, sent, deliver, raw } = pairedCarrier()
    const client = new BridgeClient(carrier)
    const call = client.call('BTStartTask', '7')
    deliver({ t: 'ret', id: 999, ok: true, v: 1 })
    raw('not json')
    deliver({ t: 'ret', id: sent[0]!.id, ok: false, err: { message: 'BT 任务不存在', cause: { code: 'BT_TASK_NOT_FOUND' } } })
    const err = await call.catch((e: unknown) => e)
    expect(err).toBeInstanceOf(BridgeError)
    expect((err as BridgeError).message).toBe('BT 任务不存在')
    expect((err as BridgeError).cause).toEqual({ code: 'BT_TASK_NOT_FOUND' })
    expect(sent[0]!.a).toEqual(['7'])
  })

  it('delivers events to every listener and sends custom events', () => {
    const { carrier, sent, deliver } = pairedCarrier()
    const client = new BridgeClient(carrier)
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const got: unknown[] = []
    const off = client.on('app_log', (ev) => got.push(ev.data))
    client.on('app_log', () => {
      throw new Error('a failing listener does not stop the others')
    })
    client.on('app_log', (ev) => got.push(`second ${String(ev.data)}`))
    deliver({ t: 'ev', name: 'app_log', data: 'line' })
    off()
    deliver({ t: 'ev', name: 'app_log', data: 'again' })
    expect(got).toEqual(['line', 'second line', 'second again'])
    expect(logged).toHaveBeenCalledTimes(2)
    logged.mockRestore()
    client.emit('bt_external_source_ready')
    client.emit('bt_external_source_consumed', 'd-1')
    expect(sent).toEqual([
      { t: 'emit', name: 'bt_external_source_ready' },
      { t: 'emit', name: 'bt_external_source_consumed', data: 'd-1' },
    ])
  })
})

describe('carriers', () => {
  it.each([
    ['#abc', 'abc'],
    ['#token=abc%2Bdef', 'abc+def'],
    ['', ''],
    ['#  spaced ', 'spaced'],
  ])('the launch token of %j is %j', (hash, want) => {
    expect(tokenFromHash(hash)).toBe(want)
  })

  it.each([
    ['http://127.0.0.1:4321', 'ws://127.0.0.1:4321/bridge'],
    ['https://localhost:9', 'wss://localhost:9/bridge'],
  ])('the bridge socket of %s is %s', (origin, want) => {
    expect(bridgeSocketURL(origin)).toBe(want)
  })

  it('the native carrier posts script messages and takes replies through window.__qorv', () => {
    const posted: string[] = []
    const win = {} as Window
    const carrier = nativeCarrier(win, { postMessage: (m) => posted.push(m) })
    win.__qorv!.recv('{"t":"ev","name":"early"}')
    const got: string[] = []
    carrier.onMessage((t) => got.push(t))
    win.__qorv!.recv({ t: 'ev', name: 'late' })
    carrier.send('x')
    expect(posted).toEqual(['x'])
    expect(got).toEqual(['{"t":"ev","name":"early"}', '{"t":"ev","name":"late"}'])
  })
})
