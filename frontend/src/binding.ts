// The page reaches the companion only through this module. Each operation goes to the desktop
// shell, which answers with the operation's JSON text (the state record for Snapshot, "null" for
// the others) or with {error} holding the text of the operation's own error. That error becomes a
// RuntimeError; a call that fails on its way (no shell, a message the shell cannot take) rejects
// with whatever the runtime gave it, kind included. Only `transport` knows how a shell is reached:
// - Linux (WebKitGTK): the script message handler "tolvera", whose reply settles the call;
// - Windows (WebView2): window.chrome.webview; the page posts {id, op} and the program answers with
//   a message {id, result} or {id, error}, matched to its call by id. An answer can outlive its
//   document (a reload, a new web view while a call runs), so every id carries a key drawn at
//   random for this document: an answer to an earlier document's call never settles one of this.

export type Operation = 'Snapshot' | 'Login' | 'CancelLogin' | 'Logout' | 'LoadSlots' | 'CheckUpdates';

interface MessageHandler {
  postMessage(message: { op: Operation }): Promise<unknown>;
}

interface WebViewChannel {
  postMessage(message: unknown): void;
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    chrome?: { webview?: WebViewChannel };
  }
}

// An error that the companion's operation returned, as opposed to a failure of the call itself.
export class RuntimeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RuntimeError';
  }
}

// Calls waiting for their answer on the WebView2 channel, by id.
const waiting = new Map<string, (reply: unknown) => void>();
const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
let nextCall = 1;
let listening: WebViewChannel | undefined;

// The WebView2 channel delivers each answer parsed; it is handed on in the GTK shell's form
// (the result's JSON text, or {error}).
function viaWebView(channel: WebViewChannel, op: Operation): Promise<unknown> {
  if (listening !== channel) {
    listening = channel;
    channel.addEventListener('message', (event) => {
      const reply = event.data as { id?: unknown; result?: unknown; error?: unknown } | null;
      if (!reply || typeof reply !== 'object' || typeof reply.id !== 'string') return;
      const settle = waiting.get(reply.id);
      if (!settle) return;
      waiting.delete(reply.id);
      settle('error' in reply ? { error: String(reply.error) } : JSON.stringify(reply.result ?? null));
    });
  }
  const id = `${documentKey}.${nextCall++}`;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    channel.postMessage({ id, op });
  });
}

function transport(op: Operation): Promise<unknown> {
  const channel = window.chrome?.webview;
  return channel ? viaWebView(channel, op) : window.webkit!.messageHandlers!.tolvera!.postMessage({ op });
}

async function call(op: Operation): Promise<string> {
  const reply = await transport(op);
  if (typeof reply === 'string') return reply;
  const error = reply && typeof reply === 'object' ? (reply as { error?: unknown }).error : undefined;
  if (typeof error === 'string') throw new RuntimeError(error);
  throw new TypeError(`unexpected reply to ${op}`);
}

// The record's JSON text exactly as the shell sent it: the page compares texts to skip unchanged
// states and parses a changed one once.
export function Snapshot(): Promise<string> {
  return call('Snapshot');
}

export async function Login(): Promise<void> {
  await call('Login');
}

export async function CancelLogin(): Promise<void> {
  await call('CancelLogin');
}

export async function Logout(): Promise<void> {
  await call('Logout');
}

export async function LoadSlots(): Promise<void> {
  await call('LoadSlots');
}

export async function CheckUpdates(): Promise<void> {
  await call('CheckUpdates');
}
