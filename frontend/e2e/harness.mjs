// Headless Chromium for the page: Debian's /usr/bin/chromium through
// playwright-core (no browser download), a fresh profile, the built page
// served from frontend/dist on a loopback port.
import { createServer } from 'node:http'
import { readFile, mkdtemp, rm } from 'node:fs/promises'
import { existsSync, readFileSync } from 'node:fs'
import { extname, join, resolve, dirname, normalize } from 'node:path'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const distDir = resolve(here, '../dist')
export const manifestPath = resolve(here, '../../src/ui/bindings.json')

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png' }

export function methodNames() {
  return JSON.parse(readFileSync(manifestPath, 'utf8')).methods.map((m) => m.name)
}

/** Serves dist/ on 127.0.0.1; only files under it. */
export async function serveDist() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('frontend/dist is missing: run npm run build first')
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
    const file = join(distDir, path === '/' ? 'index.html' : path)
    if (!file.startsWith(distDir)) { res.writeHead(403).end(); return }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) }
}

export const CHROMIUM = process.env.QORV_CHROMIUM ?? '/usr/bin/chromium'

export async function launch() {
  const profile = await mkdtemp(join(tmpdir(), 'qorv-ui-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--enable-precise-memory-info'],
  })
  return {
    context,
    close: async () => {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

/** Collects page errors and console errors; a clean run leaves both empty. */
export function watchErrors(page) {
  const errors = []
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`))
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console.error: ${m.text()}`) })
  return errors
}
