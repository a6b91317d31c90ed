// The HTTP/FTP task dialog takes its place among the root component's
// overlays before the root component is mounted.
import { overlays } from '../overlays'
import NewTaskDialog from './NewTaskDialog.vue'

overlays.httpDialog = NewTaskDialog
