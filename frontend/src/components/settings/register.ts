// Registers the settings dialog as the root component's settings overlay.
import { overlays } from '../overlays'
import SettingsDialog from './SettingsDialog.vue'

overlays.settingsDialog = SettingsDialog
