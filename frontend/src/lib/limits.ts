// The choice lists and custom entries of the speed-limit and concurrency
// popovers.
import { KB, MB, kbNumber, mbNumber } from './format'

export const CUSTOM = 'custom' as const

export interface Choice {
  label: string
  value: number | typeof CUSTOM
}

export type SpeedUnit = 'MB/s' | 'KB/s'

export function unitBytes(unit: SpeedUnit): number {
  return unit === 'MB/s' ? MB : KB
}

export function speedLabel(bytes: number, unit: SpeedUnit): string {
  if (bytes <= 0) return '不限速'
  return `${unit === 'MB/s' ? mbNumber(bytes) : kbNumber(bytes)} ${unit}`
}

const SPEED_STEPS = [10, 50, 100, 200, 500, 1024, 2048]

/** The fixed choices, the current value inserted before "自定义" when it is not among them. */
export function speedChoices(unit: SpeedUnit, current: number): Choice[] {
  const scale = unitBytes(unit)
  const list: Choice[] = [{ label: '不限速', value: 0 }, ...SPEED_STEPS.map((n) => ({ label: `${n} ${unit}`, value: n * scale }))]
  if (Number.isFinite(current) && current > 0 && !list.some((c) => c.value === current)) {
    list.push({ label: speedLabel(current, unit), value: current })
  }
  list.push({ label: '自定义', value: CUSTOM })
  return list
}

export const MAX_CUSTOM_SPEED = 999999

/** The number the custom field starts with, in the section's unit. */
export function customSpeedPrefill(current: number, unit: SpeedUnit): number {
  if (!current || current <= 0) return 100
  return Math.max(1, Math.round(current / unitBytes(unit)))
}

/** The limit in bytes per second that a custom entry applies. */
export function applyCustomSpeed(input: number, unit: SpeedUnit): number {
  const whole = Number.isFinite(input) ? Math.trunc(input) : 1
  return Math.min(MAX_CUSTOM_SPEED, Math.max(1, whole)) * unitBytes(unit)
}

export const MAX_NORMAL_CONCURRENCY = 100
export const MAX_BT_CONCURRENCY = 64

export function concurrencyChoices(current: number): Choice[] {
  const list: Choice[] = Array.from({ length: 10 }, (_, i) => ({ label: `${i + 1} 个`, value: i + 1 }))
  if (Number.isInteger(current) && current > 0 && !list.some((c) => c.value === current)) {
    list.push({ label: `${current} 个`, value: current })
  }
  list.push({ label: '自定义', value: CUSTOM })
  return list
}

export function applyCustomConcurrency(input: number, max: number, current: number): number {
  if (typeof input !== 'number' || !Number.isFinite(input)) return current
  return Math.min(max, Math.max(1, Math.trunc(input)))
}

/** BitTorrent concurrency as shown: 5 when unset, at least 1. */
export function btConcurrency(maxActive: number | null | undefined): number {
  return !maxActive ? 5 : Math.max(1, maxActive)
}
