// Calls to the backend and named events both ways, over one carrier.
// Replies may come in any order; each is matched to its call by id.
import type { Carrier } from './carrier'
import { BUILTINS, METHODS, type BuiltinName, type BuiltinSignatures, type MethodName, type MethodSignatures } from './bindings.gen'

/** A failed backend call: the backend's message and its JSON cause. */
export class BridgeError extends Error {
  override readonly cause: unknown
  constructor(message: string, cause: unknown) {
    super(message)
    this.name = 'BridgeError'
    this.cause = cause
  }
}

export interface BridgeEvent<T = unknown> {
  name: string
  data: T
}
export type EventListener<T = unknown> = (ev: BridgeEvent<T>) => void

type Reply = { resolve: (v: unknown) => void; reject: (e: unknown) => void }

// The five methods the page addresses by their qualified name; every other
// method goes by its numeric binding id.
const CALLED_BY_NAME: ReadonlySet<string> = new Set<MethodName>([
  'GetExtensionAPIStatus', 'StartExtensionAPI', 'StopExtensionAPI', 'OpenConfigFolder', 'ResetSettingsAndTasks',
])

export class BridgeClient {
  private nextId = 1
  private readonly pending = new Map<number, Reply>()
  private readonly listeners = new Map<string, Set<EventListener>>()

  constructor(private readonly carrier: Carrier) {
    carrier.onMessage((text) => this.receive(text))
  }

  get carrierKind(): Carrier['kind'] {
    return this.carrier.kind
  }

  call<M extends MethodName>(method: M, ...args: Parameters<MethodSignatures[M]>): Promise<ReturnType<MethodSignatures[M]>> {
    const binding = METHODS[method]
    const address = CALLED_BY_NAME.has(method) ? { n: binding.qualified } : { b: binding.id }
    return this.send(address, args) as Promise<ReturnType<MethodSignatures[M]>>
  }

  builtin<B extends BuiltinName>(name: B, ...args: Parameters<BuiltinSignatures[B]>): Promise<ReturnType<BuiltinSignatures[B]>> {
    return this.send({ n: BUILTINS[name].qualified }, args) as Promise<ReturnType<BuiltinSignatures[B]>>
  }

  /** Sends a named event to the backend. */
  emit(name: string, data?: unknown): void {
    this.carrier.send(JSON.stringify(data === undefined ? { t: 'emit', name } : { t: 'emit', name, data }))
  }

  on<T = unknown>(name: string, listener: EventListener<T>): () => void {
    let set = this.listeners.get(name)
    if (!set) this.listeners.set(name, (set = new Set()))
    set.add(listener as EventListener)
    return () => this.off(name, listener)
  }

  off<T = unknown>(name: string, listener?: EventListener<T>): void {
    if (!listener) this.listeners.delete(name)
    else this.listeners.get(name)?.delete(listener as EventListener)
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0
  }

  private send(address: { b: number } | { n: string }, args: unknown[]): Promise<unknown> {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      try {
        this.carrier.send(JSON.stringify({ t: 'call', id, ...address, a: args }))
      } catch (err) {
        this.pending.delete(id)
        reject(err)
      }
    })
  }

  private receive(text: string): void {
    let msg: { t?: unknown; id?: unknown; ok?: unknown; v?: unknown; err?: unknown; name?: unknown; data?: unknown }
    try {
      msg = JSON.parse(text)
    } catch {
      console.warn('[Bridge] 无法解析的消息:', text.slice(0, 200))
      return
    }
    if (msg.t === 'ret' && typeof msg.id === 'number') {
      const reply = this.pending.get(msg.id)
      if (!reply) return
      this.pending.delete(msg.id)
      if (msg.ok === true) {
        reply.resolve(msg.v === undefined ? null : msg.v)
      } else {
        const err = (msg.err ?? {}) as { message?: unknown; cause?: unknown }
        reply.reject(new BridgeError(typeof err.message === 'string' ? err.message : String(err.message ?? ''), err.cause ?? {}))
      }
      return
    }
    if (msg.t === 'ev' && typeof msg.name === 'string') {
      const set = this.listeners.get(msg.name)
      if (!set) return
      const ev: BridgeEvent = { name: msg.name, data: msg.data }
      for (const listener of [...set]) {
        try {
          listener(ev)
        } catch (err) {
          console.error(`[Bridge] 事件 ${msg.name} 处理失败:`, err)
        }
      }
    }
  }
}
