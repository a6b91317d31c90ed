// Clipboard access: the shell's clipboard when the bridge has it, else the
// browser's.
import { bridge } from '../bridge'

export async function writeClipboard(text: string): Promise<void> {
  try {
    await bridge().builtin('Clipboard.SetText', text)
  } catch {
    await navigator.clipboard.writeText(text)
  }
}

export async function readClipboard(): Promise<string> {
  try {
    return (await bridge().builtin('Clipboard.GetText')) ?? ''
  } catch {
    try {
      return await navigator.clipboard.readText()
    } catch {
      return ''
    }
  }
}
