// The page's one bridge to the backend, created at first use.
import { chooseCarrier } from './carrier'
import { BridgeClient } from './client'

let instance: BridgeClient | null = null

export function bridge(): BridgeClient {
  if (!instance) instance = new BridgeClient(chooseCarrier(window))
  return instance
}

/** Tests install a client over a carrier of their own. */
export function setBridge(client: BridgeClient | null): void {
  instance = client
}

export { BridgeClient, BridgeError } from './client'
export type { BridgeEvent, EventListener } from './client'
