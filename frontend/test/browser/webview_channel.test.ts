// The binding's WebView2 channel alone, in Chromium: the page module as built from its source, and
// the program's side of window.chrome.webview played by the test, which outlives the page's
// documents as the program outlives a reload.
import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { transformWithEsbuild } from 'vite';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FRONTEND, launch } from './harness';

type Posted = { id: unknown; op: string };

let origin = '';
let server: Server;
let context: BrowserContext;
let closeBrowser: () => Promise<void>;
let page: Page;
let posted: Posted[] = [];

const PAGE = `<!doctype html><meta charset="utf-8"><title>channel</title>
<script type="module">import * as binding from './binding.js'; window.binding = binding;</script>`;

beforeAll(async () => {
  const source = join(FRONTEND, 'src', 'binding.ts');
  const { code } = await transformWithEsbuild(readFileSync(source, 'utf8'), source, { target: 'es2020' });
  server = createServer((req, res) => {
    if (req.url === '/binding.js') res.writeHead(200, { 'content-type': 'text/javascript' }).end(code);
    else if (req.url === '/') res.writeHead(200, { 'content-type': 'text/html' }).end(PAGE);
    else res.writeHead(404).end();
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  ({ context, close: closeBrowser } = await launch());
});

afterAll(async () => {
  await closeBrowser?.();
  await new Promise<void>((ok) => (server ? server.close(() => ok()) : ok()));
});

beforeEach(async () => {
  await page?.close();
  posted = [];
  page = await context.newPage();
  // What the program receives; bound once, it stays across the page's reloads.
  await page.exposeFunction('__toProgram', (message: Posted) => {
    posted.push(message);
  });
  await page.addInitScript(() => {
    const listeners: ((event: { data: unknown }) => void)[] = [];
    const w = window as unknown as Record<string, unknown>;
    w.chrome = {
      webview: {
        postMessage: (message: unknown) => (w.__toProgram as (m: unknown) => void)(message),
        addEventListener: (_type: string, listener: (event: { data: unknown }) => void) => listeners.push(listener),
      },
    };
    w.__fromProgram = (data: unknown) => listeners.forEach((l) => l({ data }));
    w.__settled = {} as Record<string, unknown>;
  });
  await load();
});

async function load(): Promise<void> {
  await page.goto(origin + '/');
  await page.waitForFunction(() => 'binding' in window);
}

// Starts `op` in the page; its outcome lands in __settled[name]: ['ok', value] or ['error', kind, text].
async function start(name: string, op: string): Promise<Posted> {
  const before = posted.length;
  await page.evaluate(
    ([name, op]) => {
      const w = window as unknown as {
        binding: Record<string, () => Promise<unknown>> & { RuntimeError: new (m: string) => Error };
        __settled: Record<string, unknown>;
      };
      w.binding[op]().then(
        (value) => (w.__settled[name] = ['ok', value ?? null]),
        (e: unknown) => {
          const kind = e instanceof w.binding.RuntimeError ? 'RuntimeError' : String((e as Error).name);
          w.__settled[name] = ['error', kind, String((e as Error).message)];
        },
      );
    },
    [name, op],
  );
  await expect.poll(() => posted.length).toBe(before + 1);
  return posted[before];
}

const answer = (data: unknown) => page.evaluate((d) => (window as unknown as { __fromProgram: (d: unknown) => void }).__fromProgram(d), data);
const settled = (name: string) => page.evaluate((n) => (window as unknown as { __settled: Record<string, unknown> }).__settled[n] ?? 'waiting', name);

describe('the WebView2 channel in Chromium', () => {
  it('posts each call with an id of its own and settles it by its answer, in any order', async () => {
    const snapshot = await start('snapshot', 'Snapshot');
    const check = await start('check', 'CheckUpdates');
    expect([snapshot.op, check.op]).toEqual(['Snapshot', 'CheckUpdates']);
    expect(snapshot.id).not.toEqual(check.id);

    await answer({ id: check.id, result: null });
    await expect.poll(() => settled('check')).toEqual(['ok', null]);
    expect(await settled('snapshot')).toBe('waiting');
    await answer({ id: snapshot.id, result: { version: '0.1.11', games: [] } });
    await expect.poll(() => settled('snapshot')).toEqual(['ok', '{"version":"0.1.11","games":[]}']);
  });

  it("turns an operation's error into a RuntimeError with its text", async () => {
    const login = await start('login', 'Login');
    await answer({ id: login.id, error: '네이버 로그인이 필요합니다' });
    await expect.poll(() => settled('login')).toEqual(['error', 'RuntimeError', '네이버 로그인이 필요합니다']);
  });

  it("never settles a call with the answer to an earlier document's call", async () => {
    const before = await start('snapshot', 'Snapshot');
    await load();
    const after = await start('snapshot', 'Snapshot');

    // The earlier document's call ends only now, after the reload.
    await answer({ id: before.id, result: { from: 'the earlier document' } });
    await answer({ id: after.id, result: { from: 'this document' } });
    await expect.poll(() => settled('snapshot')).toEqual(['ok', '{"from":"this document"}']);
  });
});
