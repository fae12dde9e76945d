#!/usr/bin/env node
// The stand-in web view runtime's Chromium: Debian's Chromium driven through playwright-core, one
// page per web view connection, speaking the links of PROTOCOL.md. Everything the page asks of its
// own origin is answered by the stand-in (so the program's response, headers and all, is what the
// page gets); window.chrome.webview is ours, installed before any page script.
//
//   node driver.mjs [--port N] [--control-port N]     (0, the default, takes a free port)

import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

// playwright-core is the page's dependency; its node_modules is the one set-up installs.
const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');
// Debian's Chromium with the flags the page's own browser tests use.
const CHROMIUM = JSON.parse(readFileSync(new URL('../../frontend/test/browser/chromium.json', import.meta.url), 'utf8'));

export const PAGE_ORIGIN = 'https://app.tolvera.invalid';
const VIEWPORT = { width: 1060, height: 780 };
// A renderer that has left the player's input unanswered for this long is reported unresponsive,
// and again after as long while input keeps coming unanswered (the runtime's report comes only
// while the user gives input). A web view link may set its own interval (`configure`).
const UNRESPONSIVE_MS = 15_000;
const PING_MS = 2_000;
const DEFAULT_WAIT_MS = 10_000;
// The kinds of failed process that the control link may raise (the browser's end is not one).
const FAILED_KINDS = new Set([
  'renderProcessExited',
  'renderProcessUnresponsive',
  'gpuProcessExited',
  'utilityProcessExited',
  'sandboxHelperProcessExited',
  'unknownProcessExited',
]);

// Names the page cannot guess: the binding the page's messages leave by (removed from the page's
// reach before any page script runs) and the function the driver delivers messages through.
const BINDING = `__standin_${randomBytes(8).toString('hex')}`;
const DELIVER = `__standin_${randomBytes(8).toString('hex')}`;

const log = (...args) => console.error('chromium driver:', ...args);

function isPageOrigin(url) {
  try {
    return new URL(url).origin === PAGE_ORIGIN;
  } catch {
    return false;
  }
}

// The tests run with loopback only: a request of the network to any other host fails here, before
// anything is fetched (what the program lets the page navigate to included). Other schemes (data:,
// blob:) never leave the browser.
function mayReachNetwork(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (!['http:', 'https:', 'ws:', 'wss:'].includes(parsed.protocol)) return true;
  const host = parsed.hostname;
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Runs in every document before its own scripts. The web view's object exists only in the top
// document, as in the runtime; every frame loses the binding so none can post in the top's name.
function pageScript(binding, deliver, visible) {
  const post = window[binding];
  delete window[binding];
  if (window !== window.top || typeof post !== 'function') return;

  let hidden = !visible;
  // A frozen page runs none of its timers, animation frames or messages; each waits until the page
  // is thawed. (Chromium's own freeze is not there for a headless page.)
  let frozen = false;
  let held = [];
  const whenThawed = (run) => (frozen ? held.push(run) : run());
  const later = (fn) => (typeof fn === 'function' ? (...args) => whenThawed(() => fn(...args)) : fn);
  const nativeSetTimeout = window.setTimeout.bind(window);
  const nativeSetInterval = window.setInterval.bind(window);
  const nativeAnimationFrame = window.requestAnimationFrame.bind(window);
  window.setTimeout = (fn, ms, ...args) => nativeSetTimeout(later(fn), ms, ...args);
  window.setInterval = (fn, ms, ...args) => nativeSetInterval(later(fn), ms, ...args);
  window.requestAnimationFrame = (fn) => nativeAnimationFrame(later(fn));
  const state = () => (hidden ? 'hidden' : 'visible');
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: state });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });

  class WebView extends EventTarget {
    postMessage(message) {
      const json = JSON.stringify(message);
      const line = JSON.stringify({ kind: 'message', source: location.href, json: json === undefined ? 'null' : json });
      whenThawed(() => post(line));
    }
  }
  const webview = new WebView();
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });

  // No window ever opens: the runtime asks the program, which has nowhere to put one. The page
  // gets a window object all the same, as the runtime's for a request the program handled: one
  // that never loads.
  const report = (url) => post(JSON.stringify({ kind: 'newWindow', url: new URL(url, location.href).href }));
  window.open = function open(url) {
    report(url === undefined ? 'about:blank' : String(url));
    const opened = { closed: false, opener: window, close: () => { opened.closed = true; }, focus() {}, blur() {}, postMessage() {} };
    return opened;
  };
  window.addEventListener(
    'click',
    (event) => {
      const link = event.target instanceof Element ? event.target.closest('a[target]') : null;
      if (!link || ['', '_self', '_top', '_parent'].includes(link.target)) return;
      event.preventDefault();
      report(link.href);
    },
    true,
  );

  // Whether a navigation is the user's (a link clicked, a form sent) is known only in the page.
  // An about: navigation makes no request for the driver to hold, so the page's own is held here
  // and asked for as the runtime asks (a navigation the driver starts cannot be held: it goes on).
  window.navigation?.addEventListener('navigate', (event) => {
    const url = event.destination.url;
    if (url.startsWith('about:') && event.cancelable) {
      event.preventDefault();
      post(JSON.stringify({ kind: 'aboutNavigation', url, userInitiated: event.userInitiated }));
      return;
    }
    if (event.userInitiated) post(JSON.stringify({ kind: 'userNavigation', url }));
  });

  Object.defineProperty(window, deliver, {
    value: (kind, value) => {
      if (kind === 'json') whenThawed(() => webview.dispatchEvent(new MessageEvent('message', { data: JSON.parse(value) })));
      else if (kind === 'string') whenThawed(() => webview.dispatchEvent(new MessageEvent('message', { data: value })));
      else if (kind === 'frozen' && frozen !== value) {
        if (value) document.dispatchEvent(new Event('freeze'));
        frozen = value;
        if (!value) {
          document.dispatchEvent(new Event('resume'));
          const waiting = held;
          held = [];
          for (const run of waiting) run();
        }
      } else if (kind === 'visible' && hidden === value) {
        hidden = !value;
        document.dispatchEvent(new Event('visibilitychange'));
      }
    },
  });
}

// Reads newline-terminated JSON messages from a socket; a line that is not JSON is logged and
// skipped.
function readLines(socket, onMessage) {
  let pending = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      if (!line.trim()) continue;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        log('not JSON:', line.slice(0, 200));
        continue;
      }
      onMessage(message);
    }
  });
}

const writeLine = (socket, message) => {
  if (!socket.destroyed) socket.write(JSON.stringify(message) + '\n');
};

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The browser, launched once and again after it has gone.
class Browser {
  constructor() {
    this.context = null;
    this.profile = null;
    this.launching = null;
    this.onGone = () => {};
  }

  get() {
    if (this.context) return Promise.resolve(this.context);
    if (!this.launching) {
      this.launching = this.launch().finally(() => {
        this.launching = null;
      });
    }
    return this.launching;
  }

  async launch() {
    const profile = mkdtempSync(join(tmpdir(), 'standin-chromium-'));
    // No name resolves but loopback's, whatever slips past the request interception.
    const args = [...CHROMIUM.args, '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost'];
    const context = await chromium.launchPersistentContext(profile, { ...CHROMIUM, args, headless: true, viewport: VIEWPORT });
    this.context = context;
    this.profile = profile;
    context.on('close', () => {
      if (this.context !== context) return;
      this.context = null;
      rmSync(profile, { recursive: true, force: true });
      this.onGone();
    });
    return context;
  }

  async close() {
    const { context, profile } = this;
    this.context = null;
    if (context) await context.close().catch(() => {});
    if (profile) rmSync(profile, { recursive: true, force: true });
  }
}

// One web view: a connection of the stand-in and the Chromium page behind it.
class WebView {
  constructor(socket, browser, views) {
    this.socket = socket;
    this.browser = browser;
    this.views = views;
    this.page = null;
    this.cdp = null;
    this.mainFrame = null;
    this.scriptId = null;
    this.crashed = false;
    this.crashDetails = {}; // what the next crash's failure event adds
    this.closed = false;
    this.visible = true;
    this.nextId = 1;
    this.requests = new Map(); // id -> paused request id
    this.navigations = new Map(); // id -> paused event
    this.apiNavigation = false;
    this.userNavigations = new Set(); // addresses the page's user set out for, told before the request
    this.lastUrl = null;
    this.documentScripts = []; // the program's AddScriptToExecuteOnDocumentCreated, in order
    this.documentOk = true;
    this.errors = [];
    this.refused = []; // requests of the network that failed here instead
    this.crashSeen = null;
    this.unresponsiveMs = UNRESPONSIVE_MS;
    this.inputAt = null; // the first of the player's inputs the renderer has not answered yet
    this.frozen = false;
    this.metrics = null; // the web view's size and scale, once the stand-in has said them
    this.scriptDialogs = true; // the runtime's default: a script's dialog is a modal box
    // Each op runs after the ones before it; only opening a page is waited for, so an answer to a
    // request never waits behind the navigation that needs it.
    this.chain = this.openPage();
    readLines(socket, (op) => {
      this.chain = this.chain.then(() => this.handle(op)).catch((e) => log(`op ${op.op}:`, e.message));
    });
    socket.on('close', () => this.close());
    socket.on('error', () => {});
    this.ping = setInterval(() => this.checkResponsive(), PING_MS);
  }

  // Asked often enough that a hang is seen well within the report's interval.
  configure(op) {
    const ms = Number(op.unresponsiveMs);
    if (!(ms > 0)) return;
    this.unresponsiveMs = ms;
    clearInterval(this.ping);
    this.ping = setInterval(() => this.checkResponsive(), Math.max(50, Math.min(PING_MS, ms / 4)));
  }

  // The web view's size in pixels and the window's scale: the page's viewport is that size in CSS
  // pixels at that device scale. Nothing of no size is shown.
  async resize(op) {
    const scale = Number(op.scale) > 0 ? Number(op.scale) : 1;
    const width = Math.round(Number(op.width) / scale);
    const height = Math.round(Number(op.height) / scale);
    if (!(width > 0 && height > 0)) return;
    this.metrics = { width, height, deviceScaleFactor: scale, mobile: false };
    if (this.cdp) await this.cdp.send('Emulation.setDeviceMetricsOverride', this.metrics);
  }

  // The player's input reaches the page (a pointer moved over it); a hung renderer never answers it.
  input() {
    if (!this.cdp || this.crashed) throw new Error('the page has no live renderer');
    this.inputAt ??= Date.now();
    const { width, height } = this.page.viewportSize() ?? VIEWPORT;
    this.background(this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: width / 2, y: height / 2 }));
  }

  send(message) {
    writeLine(this.socket, message);
  }

  async openPage() {
    const context = await this.browser.get();
    if (this.closed) return;
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const { frameTree } = await cdp.send('Page.getFrameTree');
    this.mainFrame = frameTree.frame.id;
    cdp.on('Fetch.requestPaused', (event) => this.paused(event).catch((e) => log('request:', e.message)));
    cdp.on('Runtime.bindingCalled', (event) => this.fromPage(event));
    await cdp.send('Page.enable');
    // Bindings reach new documents only with the runtime domain on.
    await cdp.send('Runtime.enable');
    await cdp.send('Runtime.addBinding', { name: BINDING });
    this.page = page;
    this.cdp = cdp;
    await this.installScript();
    if (this.metrics) await cdp.send('Emulation.setDeviceMetricsOverride', this.metrics);
    // A page made anew (after a crash) runs the program's document scripts too.
    for (const source of this.documentScripts) await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source });
    await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Request' }] });
    // Each with the address it came from: a failed load says only its status otherwise.
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const { url } = message.location();
      this.errors.push(url ? `${message.text()} (${url})` : message.text());
    });
    page.on('pageerror', (error) => this.errors.push(`uncaught ${error.name}: ${error.message}`));
    // With the runtime's default dialogs on, a script's alert is a modal box over the window that
    // holds the page until someone answers it: here it stays open (the page waits) and is told.
    // Turned off, the program is asked instead; with nobody asking, it is dismissed at once.
    page.on('dialog', (dialog) => {
      if (page !== this.page || !this.scriptDialogs || dialog.type() === 'beforeunload') {
        dialog.dismiss().catch(() => {});
        return;
      }
      this.send({ ev: 'scriptDialog', kind: dialog.type(), message: dialog.message() });
    });
    page.on('load', () => {
      if (page === this.page) this.send({ ev: 'navigationCompleted', url: page.url(), ok: this.documentOk });
    });
    page.on('crash', () => {
      if (page !== this.page) return;
      this.crashed = true;
      this.send({ ...this.crashDetails, ev: 'processFailed', kind: 'renderProcessExited' });
      this.crashDetails = {};
      this.crashSeen?.();
    });
    this.hungSince = null;
    this.inputAt = null;
    this.crashed = false;
    if (this.closed) await page.close().catch(() => {});
  }

  // The page script carries the visibility a new document starts with, so it is registered again
  // whenever that changes.
  async installScript() {
    const cdp = this.cdp;
    if (this.scriptId) await cdp.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: this.scriptId });
    const source = `(${pageScript})(${JSON.stringify(BINDING)}, ${JSON.stringify(DELIVER)}, ${this.visible});`;
    ({ identifier: this.scriptId } = await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source }));
  }

  // A page whose renderer has crashed cannot be used again; the web view gets a new one.
  async replaceCrashedPage() {
    if (!this.crashed) return;
    const old = this.page;
    this.page = null;
    this.cdp = null;
    this.scriptId = null;
    this.requests.clear();
    this.navigations.clear();
    await old?.close().catch(() => {});
    await this.openPage();
  }

  async handle(op) {
    if (this.closed) return;
    switch (op.op) {
      case 'navigate':
        await this.replaceCrashedPage();
        this.frozen = false;
        this.navigate(String(op.url));
        return;
      case 'reload':
        if (this.crashed) {
          await this.replaceCrashedPage();
          if (this.lastUrl) this.navigate(this.lastUrl);
          return;
        }
        this.frozen = false;
        this.apiNavigation = true;
        this.background(this.cdp.send('Page.reload'));
        return;
      case 'postJson':
        return this.deliver('json', String(op.json));
      case 'postString':
        return this.deliver('string', String(op.text));
      case 'visible':
        this.visible = Boolean(op.value);
        if (!this.cdp) return;
        await this.installScript();
        return this.deliver('visible', this.visible);
      case 'response':
        return this.respond(op);
      case 'navigationDecision':
        return this.decide(op);
      case 'addScript':
        this.documentScripts.push(String(op.source));
        if (this.cdp) await this.cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: String(op.source) });
        return;
      case 'configure':
        return this.configure(op);
      case 'scriptDialogs':
        this.scriptDialogs = Boolean(op.value);
        return;
      case 'bounds':
        return this.resize(op);
      case 'frozen':
        this.frozen = Boolean(op.value);
        return this.deliver('frozen', this.frozen);
      case 'close':
        this.socket.end();
        return this.close();
      default:
        log('unknown op', op.op);
    }
  }

  navigate(url) {
    if (url.startsWith('about:')) return this.aboutNavigation(url, true);
    this.apiNavigation = true;
    this.background(this.cdp.send('Page.navigate', { url }));
  }

  // about: navigations raise navigationStarting too; one let through is made by the driver.
  aboutNavigation(url, userInitiated) {
    const id = this.nextId++;
    this.navigations.set(id, { about: url });
    this.send({ ev: 'navigationStarting', id, url, userInitiated });
  }

  // Not waited for: a navigation finishes only once the stand-in has answered for it.
  background(promise) {
    promise.catch((e) => {
      if (!this.closed && !this.crashed) log(e.message);
    });
  }

  deliver(kind, value) {
    if (!this.cdp || this.crashed) return;
    const expression = `window[${JSON.stringify(DELIVER)}]?.(${JSON.stringify(kind)}, ${JSON.stringify(value)})`;
    this.background(this.cdp.send('Runtime.evaluate', { expression }));
  }

  fromPage({ name, payload }) {
    if (name !== BINDING) return;
    let message;
    try {
      message = JSON.parse(payload);
    } catch {
      return;
    }
    if (message.kind === 'message') this.send({ ev: 'webMessage', source: message.source, json: message.json });
    else if (message.kind === 'newWindow') this.send({ ev: 'newWindow', url: message.url });
    else if (message.kind === 'userNavigation') this.userNavigations.add(message.url);
    else if (message.kind === 'aboutNavigation') this.aboutNavigation(String(message.url), Boolean(message.userInitiated));
  }

  async paused(event) {
    const cdp = this.cdp;
    if (event.resourceType === 'Document' && event.frameId === this.mainFrame) {
      const userInitiated = this.apiNavigation || this.userNavigations.delete(event.request.url);
      this.apiNavigation = false;
      this.userNavigations.clear();
      const id = this.nextId++;
      this.navigations.set(id, event);
      this.send({ ev: 'navigationStarting', id, url: event.request.url, userInitiated });
      return;
    }
    await this.forward(cdp, event);
  }

  async forward(cdp, event) {
    const { request } = event;
    if (!isPageOrigin(request.url)) {
      if (mayReachNetwork(request.url)) {
        await cdp.send('Fetch.continueRequest', { requestId: event.requestId });
      } else {
        log('refused:', request.url);
        this.refused.push(request.url);
        await cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'BlockedByClient' });
      }
      return;
    }
    const id = this.nextId++;
    this.requests.set(id, { cdp, requestId: event.requestId, document: event.frameId === this.mainFrame && event.resourceType === 'Document' });
    const body = request.postDataEntries
      ? Buffer.concat(request.postDataEntries.map((e) => Buffer.from(e.bytes ?? '', 'base64')))
      : Buffer.from(request.postData ?? '', 'utf8');
    this.send({
      ev: 'request',
      id,
      method: request.method,
      url: request.url,
      headers: Object.entries(request.headers),
      body: body.toString('base64'),
    });
  }

  async respond(op) {
    const pending = this.requests.get(op.id);
    if (!pending) return log('response to an unknown request', op.id);
    this.requests.delete(op.id);
    const status = Number(op.status);
    if (pending.document) this.documentOk = status >= 200 && status < 400;
    if (!status) {
      await pending.cdp.send('Fetch.failRequest', { requestId: pending.requestId, errorReason: 'Failed' });
      return;
    }
    await pending.cdp.send('Fetch.fulfillRequest', {
      requestId: pending.requestId,
      responseCode: status,
      responsePhrase: String(op.reason ?? ''),
      responseHeaders: (op.headers ?? []).map(([name, value]) => ({ name: String(name), value: String(value) })),
      body: String(op.body ?? ''),
    });
  }

  async decide(op) {
    const event = this.navigations.get(op.id);
    if (!event) return log('decision on an unknown navigation', op.id);
    this.navigations.delete(op.id);
    const cdp = this.cdp;
    if (event.about) {
      if (op.cancel) this.send({ ev: 'navigationCompleted', url: event.about, ok: false, cancelled: true });
      else this.background(cdp.send('Page.navigate', { url: event.about }));
      return;
    }
    if (op.cancel) {
      // The runtime may have sent the document's GET while the program decided: here that is a
      // request of the network, refused as any other, and nothing of it reaches the page.
      if (!isPageOrigin(event.request.url) && !mayReachNetwork(event.request.url)) {
        log('refused (a cancelled navigation):', event.request.url);
        this.refused.push(event.request.url);
      }
      await cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'Aborted' });
      this.send({ ev: 'navigationCompleted', url: event.request.url, ok: false, cancelled: true });
      return;
    }
    this.lastUrl = event.request.url;
    this.documentOk = true;
    await this.forward(cdp, event);
  }

  // A renderer busy in a script answers nothing; the runtime calls that unresponsive once the
  // player's input has waited the interval, and again after each further interval of unanswered
  // input. A page left alone is never reported, however long its script runs.
  checkResponsive() {
    if (!this.cdp || this.crashed || this.closed) return;
    const now = Date.now();
    if (this.hungSince === null) {
      this.hungSince = now;
      const cdp = this.cdp;
      cdp
        .send('Runtime.evaluate', { expression: '0' })
        .catch(() => {})
        .finally(() => {
          if (cdp !== this.cdp) return;
          this.hungSince = null;
          this.inputAt = null;
        });
    } else if (this.inputAt !== null && now - this.inputAt >= this.unresponsiveMs) {
      this.inputAt = null;
      this.send({ ev: 'processFailed', kind: 'renderProcessUnresponsive' });
    }
  }

  // `details`: what the failure event adds (reason, exitCode, processDescription,
  // failureSourceModulePath).
  async crash(details = {}) {
    if (!this.cdp || this.crashed) throw new Error('the page has no live renderer');
    this.crashDetails = details;
    const seen = new Promise((resolve) => {
      this.crashSeen = resolve;
    });
    this.cdp.send('Page.crash').catch(() => {});
    await withTimeout(seen, DEFAULT_WAIT_MS, 'crash');
  }

  browserGone() {
    if (this.closed) return;
    this.crashed = true;
    this.page = null;
    this.cdp = null;
    this.send({ ev: 'processFailed', kind: 'browserProcessExited' });
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearInterval(this.ping);
    this.views.delete(this);
    this.page?.close().catch(() => {});
  }
}

// The tests' side: the newest open web view is "the page".
class Control {
  constructor(views) {
    this.views = views;
  }

  newest() {
    let found = null;
    for (const view of this.views) if (view.page && !view.crashed) found = view;
    return found;
  }

  page() {
    const view = this.newest();
    if (!view) throw new Error('no page is open');
    return view.page;
  }

  async run(cmd) {
    const timeout = Number(cmd.timeoutMs ?? DEFAULT_WAIT_MS);
    switch (cmd.cmd) {
      case 'pages':
        return [...this.views].filter((v) => v.page).length;
      case 'waitForText':
        return this.waitForText(String(cmd.text), timeout);
      case 'text':
        return this.page().locator(String(cmd.selector)).first().innerText({ timeout });
      case 'input': {
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        view.input();
        return null;
      }
      case 'click': {
        const page = this.page();
        const target =
          cmd.selector !== undefined
            ? page.locator(String(cmd.selector))
            : // A button is known by its accessible name (icons hidden from it are not part of it).
              page
                .getByRole('button', { name: String(cmd.text), exact: true })
                .or(page.getByText(String(cmd.text), { exact: true }));
        await target.first().click({ timeout });
        return null;
      }
      case 'evaluate':
        return (await this.page().evaluate(String(cmd.expression))) ?? null;
      case 'visibility':
        return this.page().evaluate('document.visibilityState');
      case 'consoleErrors': {
        const view = this.newest() ?? [...this.views].at(-1);
        return view ? view.errors : [];
      }
      case 'refused': {
        const view = this.newest() ?? [...this.views].at(-1);
        return view ? view.refused : [];
      }
      case 'crashRenderer': {
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        await view.crash();
        return null;
      }
      case 'endBrowser': {
        // The browser process ends under the web view: its link closes, which the stand-in
        // reports to the program as a browser process that exited.
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        view.socket.destroy();
        return null;
      }
      case 'setCookie': {
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        await view.page.context().addCookies([{ name: String(cmd.name), value: String(cmd.value), url: PAGE_ORIGIN }]);
        return null;
      }
      case 'newBrowserVersion': {
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        view.send({ ev: 'newBrowserVersion' });
        return null;
      }
      case 'gpuProcessFailed':
        return this.processFailed({ reason: 'crashed', ...cmd, kind: 'gpuProcessExited' });
      case 'processFailed':
        return this.processFailed(cmd);
      case 'screenshot': {
        // Of the viewport as the web view sizes and scales it.
        const view = this.newest();
        if (!view) throw new Error('no page is open');
        mkdirSync(dirname(String(cmd.path)), { recursive: true });
        const { data } = await view.cdp.send('Page.captureScreenshot', { format: 'png' });
        writeFileSync(String(cmd.path), Buffer.from(data, 'base64'));
        return null;
      }
      default:
        throw new Error(`unknown command ${cmd.cmd}`);
    }
  }

  // A failed process of the newest page's web view, with what its event tells. A renderer that
  // exited is crashed for real (the page needs a reload); the browser's end is the stand-in's to
  // tell, since it ends every page; other processes are not the page's, so only the event comes.
  async processFailed(cmd) {
    const view = this.newest();
    if (!view) throw new Error('no page is open');
    const kind = String(cmd.kind);
    if (!FAILED_KINDS.has(kind)) throw new Error(`unknown failed process kind ${kind}`);
    const details = {};
    for (const key of ['reason', 'exitCode', 'processDescription', 'failureSourceModulePath']) {
      if (cmd[key] !== undefined) details[key] = cmd[key];
    }
    if (kind === 'renderProcessExited') {
      await view.crash(details);
    } else {
      view.send({ ...details, ev: 'processFailed', kind });
    }
    return null;
  }

  // The page may not exist yet (the program is still starting) or may be between documents.
  async waitForText(text, timeout) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const view = this.newest();
      if (view) {
        try {
          const found = await view.page.evaluate((t) => (document.body?.innerText ?? '').includes(t), text);
          if (found) return true;
        } catch {
          // navigating or crashed: look again
        }
      }
      if (Date.now() >= deadline) throw new Error(`"${text}" did not appear in ${timeout} ms`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function option(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : 0;
}

async function main(args) {
  const browser = new Browser();
  const views = new Set();
  browser.onGone = () => {
    for (const view of views) view.browserGone();
  };
  await browser.get();

  const viewServer = createServer((socket) => {
    socket.setNoDelay(true);
    views.add(new WebView(socket, browser, views));
  });
  const control = new Control(views);
  const controlServer = createServer((socket) => {
    socket.setNoDelay(true);
    socket.on('error', () => {});
    let queue = Promise.resolve();
    readLines(socket, (cmd) => {
      queue = queue.then(async () => {
        try {
          writeLine(socket, { ok: true, value: await control.run(cmd) });
        } catch (e) {
          writeLine(socket, { ok: false, error: e.message });
        }
      });
    });
  });
  const port = await listen(viewServer, option(args, '--port'));
  const controlPort = await listen(controlServer, option(args, '--control-port'));

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    for (const view of views) view.close();
    viewServer.close();
    controlServer.close();
    await browser.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(`chromium driver listening on 127.0.0.1:${port} control 127.0.0.1:${controlPort}\n`);
}

main(process.argv.slice(2)).catch((e) => {
  log(e.stack ?? e.message);
  process.exit(1);
});
