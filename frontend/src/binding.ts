// The page reaches the companion only through this module. Each operation goes to the desktop
// shell, which answers with the operation's JSON text (the state record for Snapshot, "null" for
// the others) or with {error} holding the text of the operation's own error. That error becomes a
// RuntimeError; a call that fails on its way (no shell, a message the shell cannot take) rejects
// with whatever the runtime gave it, kind included. Only `transport` knows how a shell is reached.

export type Operation = 'Snapshot' | 'Login' | 'CancelLogin' | 'Logout' | 'LoadSlots' | 'CheckUpdates';

interface MessageHandler {
  postMessage(message: { op: Operation }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

// An error that the companion's operation returned, as opposed to a failure of the call itself.
export class RuntimeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'RuntimeError';
  }
}

// The GTK shell's script message handler "tolvera", whose reply settles the promise.
function transport(op: Operation): Promise<unknown> {
  return window.webkit!.messageHandlers!.tolvera!.postMessage({ op });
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
