// Runs probes with a cap on how many are in flight (a pasted list of
// thousands of URLs must not open thousands of connections at once), in
// input order, and stops starting new ones once cancelled: the probes still
// queued are dropped and settle as cancelled.

export const PROBE_CONCURRENCY = 8

export type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown } | { ok: false; cancelled: true }

export async function runCapped<I, T>(
  items: readonly I[],
  run: (item: I, index: number) => Promise<T>,
  opts: { limit?: number; cancelled?: () => boolean } = {},
): Promise<Settled<T>[]> {
  const limit = Math.max(1, opts.limit ?? PROBE_CONCURRENCY)
  const cancelled = opts.cancelled ?? (() => false)
  const results: Settled<T>[] = new Array(items.length)
  let next = 0
  async function lane(): Promise<void> {
    while (next < items.length) {
      const i = next++
      if (cancelled()) {
        results[i] = { ok: false, cancelled: true }
        continue
      }
      try {
        results[i] = { ok: true, value: await run(items[i]!, i) }
      } catch (error) {
        results[i] = { ok: false, error }
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane))
  return results
}
