// The Chromium driver on its own: this test plays the stand-in runtime over the web view link,
// serving a tiny page from a table, and reads the page through the control link.
//   node --test tests/webview2_standin/
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createConnection } from 'node:net';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const DRIVER = fileURLToPath(new URL('driver.mjs', import.meta.url));
const ORIGIN = 'https://app.tolvera.invalid';
const POLICY = "default-src 'self'";

// The page's script (deferred, so it runs after the document's inline script) checks that the
// web view's object is there before it runs, echoes every
// message back with its type, and keeps what it saw for the test to read.
const APP_JS = `
window.seen = { webviewAtStart: typeof window.chrome?.webview?.postMessage === 'function', visibility: [] };
const echo = (event) => window.chrome.webview.postMessage({ echo: event.data, type: typeof event.data });
window.chrome.webview.addEventListener('message', echo);
window.stopEcho = () => window.chrome.webview.removeEventListener('message', echo);
document.addEventListener('visibilitychange', () => window.seen.visibility.push(document.visibilityState));
window.chrome.webview.postMessage({ hello: 'page' });
document.getElementById('status').textContent = 'script ran';
`;
const INDEX = `<!doctype html><html><head><script src="/app.js" defer></script></head><body>
<p id="status">no script</p><p id="inline">inline blocked</p>
<script>document.getElementById('inline').textContent = 'inline ran';</script>
<a id="away" href="https://elsewhere.example/">away</a>
</body></html>`;

const html = (body, status = 200, reason = 'OK', extra = []) => ({
  status,
  reason,
  headers: [['Content-Type', 'text/html; charset=utf-8'], ['Content-Security-Policy', POLICY], ...extra],
  body: Buffer.from(body).toString('base64'),
});
const ROUTES = {
  '/': html(INDEX),
  '/app.js': {
    status: 200,
    reason: 'OK',
    headers: [['Content-Type', 'text/javascript'], ['Content-Security-Policy', POLICY]],
    body: Buffer.from(APP_JS).toString('base64'),
  },
  '/second': html('<p>second document</p>'),
  '/teapot': {
    status: 418,
    reason: 'Short And Stout',
    headers: [['Content-Type', 'text/plain'], ['X-Stand-In', 'yes']],
    body: Buffer.from('tea').toString('base64'),
  },
  '/unreachable': { status: 0 },
};

// A line-JSON connection: send, and wait for the next message that matches.
class Link {
  constructor(port) {
    this.socket = createConnection({ host: '127.0.0.1', port });
    this.messages = [];
    this.waiters = [];
    let pending = '';
    this.socket.setEncoding('utf8');
    this.socket.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const message = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        this.onMessage(message);
      }
    });
  }

  onMessage(message) {
    const i = this.waiters.findIndex((w) => w.match(message));
    if (i >= 0) this.waiters.splice(i, 1)[0].resolve(message);
    else this.messages.push(message);
  }

  // A late request of a page being closed (its icon) finds the link ended: nobody waits for it.
  send(message) {
    if (!this.socket.writableEnded) this.socket.write(JSON.stringify(message) + '\n');
  }

  next(match, ms = 15_000) {
    const i = this.messages.findIndex(match);
    if (i >= 0) return Promise.resolve(this.messages.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no message matching ${match} in ${ms} ms; unclaimed: ${JSON.stringify(this.messages)}`));
      }, ms).unref();
    });
  }

  close() {
    this.socket.end();
  }
}

// The stand-in runtime's side of one web view: answers every request of the page origin from
// ROUTES and lets every navigation start unless told otherwise; keeps what it was asked.
class StandIn extends Link {
  constructor(port) {
    super(port);
    this.requests = [];
    this.cancel = (url) => false;
  }

  onMessage(message) {
    if (message.ev === 'request') {
      this.requests.push(message);
      const path = new URL(message.url).pathname;
      const route = ROUTES[path] ?? { status: 404, reason: 'Not Found', headers: [], body: '' };
      this.send({ op: 'response', id: message.id, headers: [], body: '', ...route });
    } else if (message.ev === 'navigationStarting') {
      this.send({ op: 'navigationDecision', id: message.id, cancel: this.cancel(message.url) });
    }
    super.onMessage(message);
  }
}

class Control extends Link {
  async run(cmd) {
    this.send(cmd);
    const answer = await this.next(() => true);
    if (!answer.ok) throw new Error(`${cmd.cmd}: ${answer.error}`);
    return answer.value;
  }
}

let driver;
let ports;
before(async () => {
  driver = spawn(process.execPath, [DRIVER, '--port', '0', '--control-port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  driver.stdout.setEncoding('utf8');
  let out = '';
  while (!out.includes('\n')) {
    const [chunk] = await Promise.race([
      once(driver.stdout, 'data'),
      once(driver, 'exit').then(() => {
        throw new Error('the driver ended before it listened');
      }),
    ]);
    out += chunk;
  }
  const m = /^chromium driver listening on 127\.0\.0\.1:(\d+) control 127\.0\.0\.1:(\d+)$/m.exec(out);
  assert.ok(m, out);
  ports = { view: Number(m[1]), control: Number(m[2]) };
});

after(async () => {
  if (!driver || driver.exitCode !== null) return;
  driver.kill('SIGTERM');
  await once(driver, 'exit');
});

// Opens a web view and loads the tiny page in it.
async function openPage() {
  const standIn = new StandIn(ports.view);
  const control = new Control(ports.control);
  standIn.send({ op: 'navigate', url: `${ORIGIN}/` });
  const start = await standIn.next((m) => m.ev === 'navigationStarting');
  assert.deepEqual(start, { ev: 'navigationStarting', id: start.id, url: `${ORIGIN}/`, userInitiated: true });
  await standIn.next((m) => m.ev === 'navigationCompleted');
  await control.run({ cmd: 'waitForText', text: 'script ran' });
  return { standIn, control, close: () => (standIn.close(), control.close()) };
}

test('the page is served by the stand-in, under the policy it sent', async () => {
  const { standIn, control, close } = await openPage();
  try {
    assert.deepEqual(
      standIn.requests.map((r) => [r.method, r.url]).filter(([, url]) => !url.endsWith('/favicon.ico')),
      [['GET', `${ORIGIN}/`], ['GET', `${ORIGIN}/app.js`]],
    );
    // The policy of the response is in force: the inline script never ran, and saying so is a
    // console error the tests can read.
    assert.equal(await control.run({ cmd: 'text', selector: '#inline' }), 'inline blocked');
    const errors = await control.run({ cmd: 'consoleErrors' });
    assert.ok(errors.some((e) => e.includes('Content Security Policy')), JSON.stringify(errors));

    // A fetch of the page's own origin gets exactly the stand-in's status, reason, headers and
    // body; its method and body reach the stand-in.
    const got = await control.run({
      cmd: 'evaluate',
      expression: `fetch('/teapot', { method: 'POST', body: 'ping \u00e9', headers: { 'X-Page': '1' } })
        .then(async (r) => ({ status: r.status, reason: r.statusText, extra: r.headers.get('x-stand-in'), body: await r.text() }))`,
    });
    assert.deepEqual(got, { status: 418, reason: 'Short And Stout', extra: 'yes', body: 'tea' });
    const post = standIn.requests.find((r) => r.url === `${ORIGIN}/teapot`);
    assert.equal(post.method, 'POST');
    assert.equal(Buffer.from(post.body, 'base64').toString('utf8'), 'ping \u00e9');
    assert.ok(post.headers.some(([n, v]) => n.toLowerCase() === 'x-page' && v === '1'), JSON.stringify(post.headers));

    // Status 0 is a network error, not a response.
    const failed = await control.run({
      cmd: 'evaluate',
      expression: `fetch('/unreachable').then(() => 'answered', (e) => e.name)`,
    });
    assert.equal(failed, 'TypeError');
  } finally {
    close();
  }
});

test('messages cross both ways through window.chrome.webview', async () => {
  const { standIn, control, close } = await openPage();
  try {
    assert.equal(await control.run({ cmd: 'evaluate', expression: 'window.seen.webviewAtStart' }), true);
    assert.deepEqual(await standIn.next((m) => m.ev === 'webMessage'), {
      ev: 'webMessage',
      source: `${ORIGIN}/`,
      json: '{"hello":"page"}',
    });

    const cases = [
      [{ op: 'postJson', json: '{"id":7,"result":{"n":[1,"\u314e"]}}' }, '{"echo":{"id":7,"result":{"n":[1,"\u314e"]}},"type":"object"}'],
      [{ op: 'postString', text: '{"id":7}' }, '{"echo":"{\\"id\\":7}","type":"string"}'],
    ];
    for (const [op, echoed] of cases) {
      standIn.send(op);
      assert.equal((await standIn.next((m) => m.ev === 'webMessage')).json, echoed, JSON.stringify(op));
    }

    // A removed listener hears nothing more: a message after it is not echoed, the next one the
    // page posts itself is the first to arrive.
    await control.run({ cmd: 'evaluate', expression: 'window.stopEcho()' });
    standIn.send({ op: 'postJson', json: '"unheard"' });
    await control.run({ cmd: 'evaluate', expression: "window.chrome.webview.postMessage('after')" });
    assert.equal((await standIn.next((m) => m.ev === 'webMessage')).json, '"after"');
  } finally {
    close();
  }
});

test('navigations ask the stand-in first and stop when it cancels', async () => {
  const { standIn, control, close } = await openPage();
  try {
    standIn.cancel = (url) => !url.startsWith(ORIGIN);
    await control.run({ cmd: 'click', selector: '#away' });
    const away = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.deepEqual(away, { ev: 'navigationStarting', id: away.id, url: 'https://elsewhere.example/', userInitiated: true });
    assert.deepEqual(await standIn.next((m) => m.ev === 'navigationCompleted'), {
      ev: 'navigationCompleted',
      url: 'https://elsewhere.example/',
      ok: false,
      cancelled: true,
    });
    // The runtime may have fetched it meanwhile: a request of the network, refused.
    assert.deepEqual(await control.run({ cmd: 'refused' }), ['https://elsewhere.example/']);
    assert.equal(await control.run({ cmd: 'evaluate', expression: 'location.href' }), `${ORIGIN}/`);
    assert.equal(await control.run({ cmd: 'text', selector: '#status' }), 'script ran');

    // One of its own origin goes ahead, and a script's navigation is not the user's.
    await control.run({ cmd: 'evaluate', expression: "setTimeout(() => { location.href = '/second'; }, 0), null" });
    const second = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.deepEqual(second, { ev: 'navigationStarting', id: second.id, url: `${ORIGIN}/second`, userInitiated: false });
    await control.run({ cmd: 'waitForText', text: 'second document' });
    assert.ok(standIn.requests.some((r) => r.url === `${ORIGIN}/second`));
    assert.ok(!standIn.requests.some((r) => r.url.startsWith('https://elsewhere.example')));
  } finally {
    close();
  }
});

test('a navigation let through to a host that is not loopback fails in the driver, not on the network', async () => {
  const { standIn, control, close } = await openPage();
  try {
    await control.run({ cmd: 'click', selector: '#away' });
    const away = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.equal(away.url, 'https://elsewhere.example/');
    for (let i = 0; i < 50 && !(await control.run({ cmd: 'refused' })).length; i++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(await control.run({ cmd: 'refused' }), ['https://elsewhere.example/']);
    assert.ok(!standIn.requests.some((r) => r.url.startsWith('https://elsewhere.example')));
  } finally {
    close();
  }
});

test('window.open is reported and opens nothing, answering a window that never loads', async () => {
  const { standIn, control, close } = await openPage();
  try {
    const opened = await control.run({ cmd: 'evaluate', expression: "(() => { const w = window.open('/elsewhere?x=1'); return w !== null && !w.closed; })()" });
    assert.equal(opened, true);
    assert.deepEqual(await standIn.next((m) => m.ev === 'newWindow'), { ev: 'newWindow', url: `${ORIGIN}/elsewhere?x=1` });
  } finally {
    close();
  }
});

test('the page is hidden while the web view is, and a new document starts hidden', async () => {
  const { standIn, control, close } = await openPage();
  try {
    standIn.send({ op: 'visible', value: false });
    standIn.send({ op: 'visible', value: false });
    standIn.send({ op: 'postString', text: 'sync' });
    await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('sync'));
    assert.equal(await control.run({ cmd: 'visibility' }), 'hidden');
    assert.deepEqual(await control.run({ cmd: 'evaluate', expression: 'window.seen.visibility' }), ['hidden']);

    standIn.send({ op: 'reload' });
    await standIn.next((m) => m.ev === 'navigationCompleted');
    await control.run({ cmd: 'waitForText', text: 'script ran' });
    assert.equal(await control.run({ cmd: 'visibility' }), 'hidden');

    standIn.send({ op: 'visible', value: true });
    standIn.send({ op: 'postString', text: 'sync' });
    await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('sync'));
    assert.deepEqual(await control.run({ cmd: 'evaluate', expression: 'window.seen.visibility' }), ['visible']);
  } finally {
    close();
  }
});

test('a crashed renderer is reported and a reload brings the page back', async () => {
  const { standIn, control, close } = await openPage();
  try {
    await control.run({ cmd: 'crashRenderer' });
    assert.deepEqual(await standIn.next((m) => m.ev === 'processFailed'), {
      ev: 'processFailed',
      kind: 'renderProcessExited',
    });
    await assert.rejects(control.run({ cmd: 'text', selector: '#status' }), /no page is open/);

    standIn.send({ op: 'reload' });
    const again = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.equal(again.url, `${ORIGIN}/`);
    await control.run({ cmd: 'waitForText', text: 'script ran' });
    // The new renderer's page talks to the same web view.
    standIn.send({ op: 'postJson', json: '1' });
    assert.equal((await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('echo'))).json, '{"echo":1,"type":"number"}');
  } finally {
    close();
  }
});

test('failed processes raised from the control link carry what their event tells', async () => {
  const { standIn, control, close } = await openPage();
  try {
    // Not the page's renderer: only the event comes, and the page lives on.
    await control.run({ cmd: 'gpuProcessFailed', exitCode: -1073741819 });
    assert.deepEqual(await standIn.next((m) => m.ev === 'processFailed'), {
      ev: 'processFailed',
      kind: 'gpuProcessExited',
      reason: 'crashed',
      exitCode: -1073741819,
    });
    await control.run({ cmd: 'waitForText', text: 'script ran' });
    await assert.rejects(control.run({ cmd: 'processFailed', kind: 'browserProcessExited' }), /unknown failed process kind/);

    // The renderer's own failure ends it for real.
    const module = 'C:\\Program Files\\Guard\\inject64.dll';
    await control.run({ cmd: 'processFailed', kind: 'renderProcessExited', reason: 'crashed', exitCode: 3221226536, failureSourceModulePath: module });
    assert.deepEqual(await standIn.next((m) => m.ev === 'processFailed'), {
      ev: 'processFailed',
      kind: 'renderProcessExited',
      reason: 'crashed',
      exitCode: 3221226536,
      failureSourceModulePath: module,
    });
    await assert.rejects(control.run({ cmd: 'text', selector: '#status' }), /no page is open/);
  } finally {
    close();
  }
});

test('a closed connection closes its page', async () => {
  const { standIn, control, close } = await openPage();
  const second = new StandIn(ports.view);
  try {
    second.send({ op: 'navigate', url: `${ORIGIN}/second` });
    await second.next((m) => m.ev === 'navigationCompleted');
    assert.equal(await control.run({ cmd: 'pages' }), 2);
    // The newest web view is the one the control link reads.
    await control.run({ cmd: 'waitForText', text: 'second document' });

    second.send({ op: 'close' });
    standIn.close();
    for (let i = 0; (await control.run({ cmd: 'pages' })) > 0; i++) {
      assert.ok(i < 100, 'pages still open');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  } finally {
    second.close();
    close();
  }
});

test('a frozen page runs no timer and hears no message until it is thawed', async () => {
  const { standIn, control, close } = await openPage();
  // A timer due at once against a round trip through the stand-in: the timer wins unless frozen.
  const race = `Promise.race([new Promise((r) => setTimeout(() => r('timer'), 0)), fetch('/teapot').then(() => 'fetched')])`;
  try {
    await control.run({
      cmd: 'evaluate',
      expression: `window.lifecycle = []; ['freeze', 'resume'].forEach((e) => document.addEventListener(e, () => window.lifecycle.push(e))), null`,
    });
    assert.equal(await control.run({ cmd: 'evaluate', expression: race }), 'timer');
    standIn.send({ op: 'frozen', value: true });
    standIn.send({ op: 'postJson', json: '"while frozen"' });
    assert.equal(await control.run({ cmd: 'evaluate', expression: race }), 'fetched');
    assert.ok(!standIn.messages.some((m) => m.ev === 'webMessage' && m.json.includes('while frozen')));

    // Thawed, what waited runs: the message is heard (and echoed).
    standIn.send({ op: 'frozen', value: false });
    await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('while frozen'));
    assert.deepEqual(await control.run({ cmd: 'evaluate', expression: 'window.lifecycle' }), ['freeze', 'resume']);
    assert.equal(await control.run({ cmd: 'evaluate', expression: race }), 'timer');

    // A navigation thaws the page too.
    standIn.send({ op: 'frozen', value: true });
    standIn.send({ op: 'reload' });
    await standIn.next((m) => m.ev === 'navigationCompleted');
    await control.run({ cmd: 'waitForText', text: 'script ran' });
    assert.equal(await control.run({ cmd: 'evaluate', expression: race }), 'timer');
  } finally {
    close();
  }
});

test('a hung renderer is reported only while the player gives it input, at the interval the link set', async () => {
  const { standIn, control, close } = await openPage();
  // Busy for a while, then answering again.
  const hang = (ms) => `setTimeout(() => { const end = Date.now() + ${ms}; while (Date.now() < end); }, 0), null`;
  try {
    standIn.send({ op: 'configure', unresponsiveMs: 300 });
    // Left alone, a page busy far longer than the interval is never reported.
    await control.run({ cmd: 'evaluate', expression: hang(1500) });
    await control.run({ cmd: 'evaluate', expression: '1' });
    assert.ok(!standIn.messages.some((m) => m.ev === 'processFailed'), JSON.stringify(standIn.messages));

    // Given input while it is busy, it is reported; more input, reported again.
    await control.run({ cmd: 'evaluate', expression: hang(60_000) });
    await control.run({ cmd: 'input' });
    assert.deepEqual(await standIn.next((m) => m.ev === 'processFailed'), { ev: 'processFailed', kind: 'renderProcessUnresponsive' });
    await control.run({ cmd: 'input' });
    assert.deepEqual(await standIn.next((m) => m.ev === 'processFailed'), { ev: 'processFailed', kind: 'renderProcessUnresponsive' });
  } finally {
    close();
  }
});

test("the page's viewport is the web view's size at the window's scale", async () => {
  const { standIn, control, close } = await openPage();
  const metrics = 'JSON.stringify([innerWidth, innerHeight, devicePixelRatio])';
  try {
    for (const [bounds, expected] of [
      [{ width: 800, height: 600, scale: 1 }, [800, 600, 1]],
      [{ width: 1200, height: 900, scale: 1.5 }, [800, 600, 1.5]],
    ]) {
      standIn.send({ op: 'bounds', ...bounds });
      standIn.send({ op: 'postString', text: 'sync' });
      await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('sync'));
      assert.equal(await control.run({ cmd: 'evaluate', expression: metrics }), JSON.stringify(expected));
    }
  } finally {
    close();
  }
});

test('about: navigations ask the stand-in first, the page\'s own and the web view\'s', async () => {
  const { standIn, control, close } = await openPage();
  try {
    standIn.cancel = (url) => url.startsWith('about:');
    await control.run({ cmd: 'evaluate', expression: "window.stays = true; setTimeout(() => { location.href = 'about:blank'; }, 0), null" });
    const own = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.deepEqual(own, { ev: 'navigationStarting', id: own.id, url: 'about:blank', userInitiated: false });
    assert.deepEqual(await standIn.next((m) => m.ev === 'navigationCompleted'), {
      ev: 'navigationCompleted',
      url: 'about:blank',
      ok: false,
      cancelled: true,
    });
    assert.equal(await control.run({ cmd: 'evaluate', expression: 'window.stays === true && location.href' }), `${ORIGIN}/`);

    standIn.cancel = () => false;
    standIn.send({ op: 'navigate', url: 'about:blank' });
    const asked = await standIn.next((m) => m.ev === 'navigationStarting');
    assert.deepEqual(asked, { ev: 'navigationStarting', id: asked.id, url: 'about:blank', userInitiated: true });
    await standIn.next((m) => m.ev === 'navigationCompleted');
    assert.equal(await control.run({ cmd: 'evaluate', expression: 'location.href' }), 'about:blank');
  } finally {
    close();
  }
});

test("a script's dialog holds the page while the runtime's dialogs are on, and is dismissed when they are off", async () => {
  const { standIn, control, close } = await openPage();
  try {
    // Each setting is in place once a message sent after it has come back.
    const sync = async () => {
      standIn.send({ op: 'postString', text: 'sync' });
      await standIn.next((m) => m.ev === 'webMessage' && m.json.includes('sync'));
    };
    standIn.send({ op: 'scriptDialogs', value: false });
    await sync();
    assert.equal(await control.run({ cmd: 'evaluate', expression: "confirm('off') === false" }), true);
    standIn.send({ op: 'scriptDialogs', value: true });
    await sync();
    await control.run({ cmd: 'evaluate', expression: "setTimeout(() => { window.answered = confirm('on'); }, 0), null" });
    assert.deepEqual(await standIn.next((m) => m.ev === 'scriptDialog'), { ev: 'scriptDialog', kind: 'confirm', message: 'on' });
    assert.ok(!standIn.messages.some((m) => m.ev === 'scriptDialog'), 'the first dialog was told');
  } finally {
    close();
  }
});
