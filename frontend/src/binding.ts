// The page reaches the companion only through this module, over one of two channels:
// - Linux (WebKitGTK): a script message handler named "tolvera"; posting {op} to it returns a
//   promise that resolves to the operation's JSON result (the state record for Snapshot, null for
//   the others) or rejects with the operation's error text.
// - Windows (WebView2): window.chrome.webview; the page posts {id, op} and the program answers
//   with a message {id, result} or {id, error} (the error's text).
// Only `transport` knows that; adapt it there.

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

// An error that the companion's operation returned, as opposed to a failure of the call itself
// (which keeps the kind that the runtime gave it, e.g. TypeError).
export class RuntimeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RuntimeError';
  }
}

function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

// Calls waiting for their answer on the WebView2 channel, by id.
const waiting = new Map<number, { resolve: (value: unknown) => void; reject: (reason: unknown) => void }>();
let nextId = 1;
let listening: WebViewChannel | undefined;

function viaWebView(channel: WebViewChannel, op: Operation): Promise<unknown> {
  if (listening !== channel) {
    listening = channel;
    channel.addEventListener('message', (event) => {
      const reply = event.data as { id?: unknown; result?: unknown; error?: unknown } | null;
      if (!reply || typeof reply !== 'object' || typeof reply.id !== 'number') return;
      const call = waiting.get(reply.id);
      if (!call) return;
      waiting.delete(reply.id);
      if ('error' in reply) call.reject(new Error(String(reply.error)));
      else call.resolve(reply.result ?? null);
    });
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    channel.postMessage({ id, op });
  });
}

async function transport(op: Operation): Promise<unknown> {
  // Reaching the handler throws (TypeError) when there is no shell: a failed call, not an
  // operation error, so it is not caught here.
  const channel = window.chrome?.webview;
  const pending = channel ? viaWebView(channel, op) : window.webkit!.messageHandlers!.tolvera!.postMessage({ op });
  try {
    return await pending;
  } catch (reason) {
    throw new RuntimeError(errorText(reason));
  }
}

// Snapshot hands back the record's JSON text, so that the page can tell an unchanged state
// from a changed one by comparing text. A transport that already delivers text is kept as is.
export async function Snapshot(): Promise<string> {
  const result = await transport('Snapshot');
  return typeof result === 'string' ? result : JSON.stringify(result ?? null);
}

export async function Login(): Promise<void> {
  await transport('Login');
}

export async function CancelLogin(): Promise<void> {
  await transport('CancelLogin');
}

export async function Logout(): Promise<void> {
  await transport('Logout');
}

export async function LoadSlots(): Promise<void> {
  await transport('LoadSlots');
}

export async function CheckUpdates(): Promise<void> {
  await transport('CheckUpdates');
}
