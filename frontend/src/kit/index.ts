// The page's small component kit: dialogs, drawers, popovers, tabs,
// toggles, toasts, confirmations and tooltips.
import type { App } from 'vue'
import { vTooltip } from './tooltip'
import './kit.css'

export { default as KitDialog } from './KitDialog.vue'
export { default as KitDrawer } from './KitDrawer.vue'
export { default as KitPopover } from './KitPopover.vue'
export { default as KitTabs } from './KitTabs.vue'
export { default as KitToggle } from './KitToggle.vue'
export { default as ToastContainer } from './ToastContainer.vue'
export { default as ConfirmDialog } from './ConfirmDialog.vue'
export { useToast } from './toast'
export { useConfirm } from './confirm'
export { vTooltip }

export const kit = {
  install(app: App): void {
    app.directive('tooltip', vTooltip)
  },
}
