// The root component's four overlays. The log drawer is built here; the
// HTTP/FTP task dialog, the BitTorrent task dialog and the settings dialog
// come with their own screens and register here, each receiving the props
// the root component passes (visible, task, initial sources; see App.vue).
import { ref, shallowRef, type Component } from 'vue'
import type { ListedTask } from '../store/download'
import BTTaskDialog from './bt/BTTaskDialog.vue'
import TaskDetailsDialog from './details/TaskDetailsDialog.vue'

export interface OverlayRegistry {
  httpDialog?: Component
  btDialog?: Component
  settingsDialog?: Component
  detailsDialog?: Component
}

export const overlays: OverlayRegistry = {}

// The BitTorrent task dialog: new tasks and "属性" of a BitTorrent task.
overlays.btDialog = BTTaskDialog

// The task details dialog, opened by the task list ("任务详情", a double click).
overlays.detailsDialog = TaskDetailsDialog
export const detailsVisible = ref(false)
export const detailsTask = shallowRef<ListedTask | null>(null)

export function openTaskDetails(task: ListedTask): void {
  detailsTask.value = task
  detailsVisible.value = true
}
