// 32-bit FNV-1a over the UTF-8 bytes of a text: how a binding id is derived
// from a qualified method name (the backend's registry does the same).
export const FNV_OFFSET_BASIS = 2166136261
export const FNV_PRIME = 16777619

export function fnv1a32(text: string): number {
  let h = FNV_OFFSET_BASIS
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte
    h = Math.imul(h, FNV_PRIME) >>> 0
  }
  return h >>> 0
}
