// Serves the built page on loopback and drives Debian's Chromium against it, with the shell's
// message handler replaced by a scripted companion that the test steers from outside.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const FRONTEND = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const DIST = join(FRONTEND, 'dist');
export const RESULTS = join(FRONTEND, 'test-results');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export async function serveDist(): Promise<{ origin: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/index.html is missing: run `npm run build` first');
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST + sep) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

// Debian's Chromium and its flags, shared with the stand-in web view runtime's driver.
const CHROMIUM = JSON.parse(readFileSync(join(FRONTEND, 'test', 'browser', 'chromium.json'), 'utf8')) as {
  executablePath: string;
  args: string[];
};

export async function launch(): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), 'page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    ...CHROMIUM,
    headless: true,
    viewport: { width: 1060, height: 780 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The scripted companion, installed before the page's own script runs, answering as the shell
// does: Snapshot with the JSON text of `state`; an operation named in `errors` with {error}
// holding that text, the others with "null"; `calls` records every op.
function installMock() {
  const mock = {
    state: null as unknown,
    errors: {} as Record<string, string>,
    snapshotFails: false,
    calls: [] as string[],
  };
  (window as unknown as { __mock: typeof mock }).__mock = mock;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      tolvera: {
        postMessage: async ({ op }: { op: string }) => {
          mock.calls.push(op);
          if (op === 'Snapshot') {
            if (mock.snapshotFails) throw new TypeError('connection lost');
            return JSON.stringify(mock.state);
          }
          return mock.errors[op] ? { error: mock.errors[op] } : 'null';
        },
      },
    },
  };
}

export async function openPage(context: BrowserContext, origin: string, state: object): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(installMock);
  await page.addInitScript((s) => {
    (window as unknown as { __mock: { state: unknown } }).__mock.state = s;
  }, state);
  await page.goto(origin + '/');
  await page.locator('main').waitFor();
  return page;
}

// Replaces the companion's state and waits until the page shows `marker` (a text the new state
// puts on screen), so that the next step sees the page after the read.
export async function setState(page: Page, state: object, marker?: string): Promise<void> {
  await page.evaluate((s) => {
    (window as unknown as { __mock: { state: unknown } }).__mock.state = s;
  }, state);
  if (marker) await page.getByText(marker, { exact: true }).first().waitFor();
}

export async function screenshot(page: Page, name: string, fullPage = false): Promise<void> {
  mkdirSync(RESULTS, { recursive: true });
  await page.screenshot({ path: join(RESULTS, `${name}.png`), fullPage });
}

export const axeSource = (): string =>
  readFileSync(join(FRONTEND, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
