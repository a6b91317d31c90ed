// An in-memory backend behind the real bridge client: methods answer from
// handlers keyed by method name (calls arrive by binding id or by name, as
// the page sends them), replies can be held and released in any order, and
// events are pushed as the backend would push them.
import { BridgeClient } from '../../src/bridge/client'
import type { Carrier } from '../../src/bridge/carrier'
import { BUILTINS, METHODS } from '../../src/bridge/bindings.gen'
import { setBridge } from '../../src/bridge'

type Handler = (...args: never[]) => unknown

export interface SentCall {
  id: number
  method: string
  byName: boolean
  args: unknown[]
}

export class FakeBackend {
  readonly calls: SentCall[] = []
  readonly emitted: { name: string; data: unknown }[] = []
  readonly client: BridgeClient
  private readonly handlers = new Map<string, Handler>()
  private receiver: (text: string) => void = () => {}
  private readonly byId = new Map<number, string>()
  private readonly byQualified = new Map<string, string>()

  constructor() {
    for (const [name, b] of Object.entries({ ...METHODS, ...BUILTINS })) {
      this.byId.set(b.id, name)
      this.byQualified.set(b.qualified, name)
    }
    const carrier: Carrier = {
      kind: 'memory',
      send: (text) => this.receive(text),
      onMessage: (r) => {
        this.receiver = r
      },
    }
    this.client = new BridgeClient(carrier)
    setBridge(this.client)
  }

  /** Answers `method` with `fn`'s value; a thrown error or rejection fails the call. */
  handle(method: string, fn: Handler): this {
    this.handlers.set(method, fn)
    return this
  }

  callsOf(method: string): SentCall[] {
    return this.calls.filter((c) => c.method === method)
  }

  push(name: string, data: unknown): void {
    this.receiver(JSON.stringify({ t: 'ev', name, data }))
  }

  private reply(id: number, result: Promise<unknown>): void {
    result.then(
      (v) => this.receiver(JSON.stringify({ t: 'ret', id, ok: true, v: v === undefined ? null : v })),
      (e: unknown) => {
        const err = e as { message?: string; cause?: unknown }
        this.receiver(JSON.stringify({ t: 'ret', id, ok: false, err: { message: err?.message ?? String(e), cause: err?.cause ?? {} } }))
      },
    )
  }

  private receive(text: string): void {
    const msg = JSON.parse(text) as { t: string; id: number; b?: number; n?: string; a?: unknown[]; name?: string; data?: unknown }
    if (msg.t === 'emit') {
      this.emitted.push({ name: msg.name ?? '', data: msg.data })
      return
    }
    const method = msg.b !== undefined ? this.byId.get(msg.b) : this.byQualified.get(msg.n ?? '')
    if (!method) throw new Error(`fake backend: unknown binding ${text}`)
    const args = msg.a ?? []
    this.calls.push({ id: msg.id, method, byName: msg.n !== undefined, args })
    const fn = this.handlers.get(method)
    const result = new Promise<unknown>((resolve) => resolve(fn ? (fn as (...a: unknown[]) => unknown)(...args) : null))
    this.reply(msg.id, result)
  }
}

/** A failure as the backend sends it: a message and a JSON cause. */
export function backendError(message: string, cause: unknown = {}): Error {
  const err = new Error(message) as Error & { cause: unknown }
  err.cause = cause
  return err
}

/** A promise with its resolve and reject exposed, to answer a call later. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Lets every pending promise callback run (microtasks only; no timers). */
export async function flush(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
