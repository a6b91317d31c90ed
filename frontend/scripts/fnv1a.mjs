// 32-bit FNV-1a over the UTF-8 bytes of a text: the binding id of a
// qualified method name. The backend derives its ids the same way.
export const FNV_OFFSET_BASIS = 2166136261
export const FNV_PRIME = 16777619

export function fnv1a32(text) {
  let h = FNV_OFFSET_BASIS
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte
    h = Math.imul(h, FNV_PRIME) >>> 0
  }
  return h >>> 0
}
