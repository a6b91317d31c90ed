// The two ways the page reaches the backend. Both carry the same JSON
// text messages:
//   page → backend  {"t":"call","id":n,"b":<binding id>|"n":<name>,"a":[...]}
//                   {"t":"emit","name":...,"data":...}
//   backend → page  {"t":"ret","id":n,"ok":true,"v":...}
//                   {"t":"ret","id":n,"ok":false,"err":{"message":...,"cause":...}}
//                   {"t":"ev","name":...,"data":...}

export interface Carrier {
  readonly kind: 'native' | 'websocket' | 'memory'
  /** Sends one message; messages sent before the carrier is open are held. */
  send(text: string): void
  /** Installs the one receiver of the backend's messages. */
  onMessage(receiver: (text: string) => void): void
}

interface ScriptMessageHandler {
  postMessage(message: string): void
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qorv?: ScriptMessageHandler } }
    /** The native window delivers replies and events here. */
    __qorv?: { recv(message: string | object): void }
  }
}

/** The desktop window: script messages out, `window.__qorv.recv` in. */
export function nativeCarrier(win: Window, handler: ScriptMessageHandler): Carrier {
  let receiver: ((text: string) => void) | null = null
  const held: string[] = []
  win.__qorv = {
    recv(message) {
      const text = typeof message === 'string' ? message : JSON.stringify(message)
      if (receiver) receiver(text)
      else held.push(text)
    },
  }
  return {
    kind: 'native',
    send: (text) => handler.postMessage(text),
    onMessage(r) {
      receiver = r
      for (const text of held.splice(0)) r(text)
    },
  }
}

/**
 * The test carrier: a WebSocket to the page's own origin at "/bridge". The
 * launch token comes in the URL fragment (never sent to a server, never in
 * a Referer) and is the first message on the socket.
 */
export function tokenFromHash(hash: string): string {
  let text = hash.startsWith('#') ? hash.slice(1) : hash
  const param = new URLSearchParams(text).get('token')
  if (param !== null) text = param
  return decodeURIComponent(text.trim())
}

export function bridgeSocketURL(origin: string): string {
  const url = new URL('/bridge', origin)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  return url.toString()
}

export function webSocketCarrier(
  win: { location: { origin: string; hash: string }; WebSocket: typeof WebSocket },
  onClosed?: (ev: CloseEvent) => void,
): Carrier {
  const socket = new win.WebSocket(bridgeSocketURL(win.location.origin))
  const token = tokenFromHash(win.location.hash)
  const pending: string[] = []
  let receiver: (text: string) => void = () => {}
  socket.addEventListener('open', () => {
    socket.send(token)
    for (const text of pending.splice(0)) socket.send(text)
  })
  socket.addEventListener('message', (ev: MessageEvent) => {
    receiver(typeof ev.data === 'string' ? ev.data : String(ev.data))
  })
  if (onClosed) socket.addEventListener('close', onClosed)
  return {
    kind: 'websocket',
    send(text) {
      if (socket.readyState === 1) socket.send(text)
      else pending.push(text)
    },
    onMessage(r) {
      receiver = r
    },
  }
}

/** Chooses the carrier once, at page start. */
export function chooseCarrier(win: Window): Carrier {
  const handler = win.webkit?.messageHandlers?.qorv
  if (handler && typeof handler.postMessage === 'function') return nativeCarrier(win, handler)
  return webSocketCarrier({ location: win.location, WebSocket: globalThis.WebSocket })
}
