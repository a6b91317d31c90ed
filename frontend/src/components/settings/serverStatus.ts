// The running flags of the aria2 RPC server and the extension API, asked
// at once and then every 3 s (a failed ask counts as not running), and the
// "服务控制" buttons, which act on the saved settings, not on unsaved edits.
import { ref } from 'vue'
import { bridge } from '../../bridge'
import type { ToastMessage } from '../../kit/toast'
import { form } from './formState'
import { tokenBlank, TOKEN_MISSING } from './settingsSave'

export const STATUS_POLL_MS = 3000

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

export function useServerStatus() {
  const aria2Running = ref(false)
  const extRunning = ref(false)
  let timer: ReturnType<typeof setInterval> | null = null

  async function ask(method: 'GetAria2RPCStatus' | 'GetExtensionAPIStatus'): Promise<boolean> {
    try {
      return (await bridge().call(method)) === true
    } catch {
      return false
    }
  }

  async function refresh(): Promise<void> {
    const [a, e] = await Promise.all([ask('GetAria2RPCStatus'), ask('GetExtensionAPIStatus')])
    aria2Running.value = a
    extRunning.value = e
  }

  function startPolling(): void {
    void refresh()
    if (!timer) timer = setInterval(() => void refresh(), STATUS_POLL_MS)
  }

  function stopPolling(): void {
    if (timer) clearInterval(timer)
    timer = null
  }

  async function toggleAria2(toast: (m: ToastMessage) => void): Promise<void> {
    try {
      if (aria2Running.value) {
        await bridge().call('StopAria2RPC')
        toast({ severity: 'info', summary: '已停止', detail: 'Aria2 RPC 服务已关闭', life: 3000 })
      } else {
        await bridge().call('StartAria2RPC')
        toast({ severity: 'success', summary: '已启动', detail: `Aria2 RPC 服务已在端口 ${form.settings.aria2_rpc_port ?? ''} 上运行`, life: 3000 })
      }
    } catch (err) {
      toast({ severity: 'error', summary: '操作失败', detail: errorText(err), life: 5000 })
    }
    await refresh()
  }

  async function toggleExtension(toast: (m: ToastMessage) => void, tokenCheck: () => void): Promise<void> {
    try {
      if (extRunning.value) {
        await bridge().call('StopExtensionAPI')
        toast({ severity: 'info', summary: '已停止', detail: '浏览器扩展接口服务已关闭', life: 3000 })
      } else if (tokenBlank(form.settings)) {
        tokenCheck()
        return
      } else {
        await bridge().call('StartExtensionAPI')
        const s = form.settings
        toast({ severity: 'success', summary: '已启动', detail: `浏览器扩展接口服务已在 ${s.extension_api_listen_ip ?? ''}:${s.extension_api_port ?? ''} 上运行`, life: 3000 })
      }
    } catch (err) {
      if (errorText(err).includes(TOKEN_MISSING)) tokenCheck()
      else toast({ severity: 'error', summary: '操作失败', detail: errorText(err), life: 5000 })
    }
    await refresh()
  }

  return { aria2Running, extRunning, refresh, startPolling, stopPolling, toggleAria2, toggleExtension }
}
