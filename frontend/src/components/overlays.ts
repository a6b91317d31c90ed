// The root component's four overlays. The log drawer is built here; the
// HTTP/FTP task dialog, the BitTorrent task dialog and the settings dialog
// come with their own screens and register here, each receiving the props
// the root component passes (visible, task, initial sources; see App.vue).
import type { Component } from 'vue'

export interface OverlayRegistry {
  httpDialog?: Component
  btDialog?: Component
  settingsDialog?: Component
  /** The task details dialog, opened by the task list (visible, task). */
  detailsDialog?: Component
}

export const overlays: OverlayRegistry = {}
