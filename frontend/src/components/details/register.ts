// The task details dialog takes its place among the overlays before the
// root component is mounted; the task list shows it ("任务详情").
import { overlays } from '../overlays'
import TaskDetailsDialog from './TaskDetailsDialog.vue'

overlays.detailsDialog = TaskDetailsDialog
