import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The bundle is served from files built into the executable, relative to
// the page: no absolute base, nothing loaded from elsewhere.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    // One script bundle and one style sheet, as the page expects.
    cssCodeSplit: false,
    rollupOptions: { input: 'index.html' },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    // Under CTest the unit run shares the machine with the type check and the
    // browser runs; a DOM test that takes 2 s alone can take ten times that.
    testTimeout: 60_000,
  },
})
