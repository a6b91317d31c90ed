// Page start: the stored UI scale first, then the store, the kit (theme
// class "p-dark" on the root element, toasts, confirmations, tooltips), and
// the root component on #app.
// The base style sheet comes first, so that components' own rules win.
import './styles/fonts.gen.css'
import './styles/theme.css'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './components/bt/register'
import './components/details/register'
import { kit } from './kit'
import { applyUIScale, UI_SCALE_KEY } from './lib/uiScale'
import './components/settings/register'
import './components/newtask/register'

try {
  const stored = localStorage.getItem(UI_SCALE_KEY)
  if (stored !== null) applyUIScale(Number(stored))
} catch (err) {
  console.warn('无法应用初始缩放', err)
}

createApp(App).use(createPinia()).use(kit).mount('#app')
