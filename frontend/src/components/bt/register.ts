// The BitTorrent task dialog takes its place among the root component's
// overlays before the root component is mounted (new tasks, external
// sources and "属性" of a BitTorrent task).
import { overlays } from '../overlays'
import BTTaskDialog from './BTTaskDialog.vue'

overlays.btDialog = BTTaskDialog
