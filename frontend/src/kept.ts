// What the page hands to the shell so that it can be released while the window is hidden and
// loaded afresh on show looking exactly as it did: its own values (the dismissed update phase,
// the alert line, whether an action is running) go to the shell whenever they change, and a new
// page finds them, with the latest state record, in `window.tolveraKept` before it starts.
// Without a shell that keeps them (a browser, a test) the page simply starts afresh. The GTK shell
// takes them through its own message handler, the Windows shell through the web view's channel.

export interface PageMemory {
  dismissed: string;
  alert: string;
  busy: boolean;
}

export interface Kept {
  // The state record's JSON text as Snapshot answered it, or null when none was kept.
  state: string | null;
  page: PageMemory;
}

interface KeepHandler {
  postMessage(message: PageMemory): unknown;
}

declare global {
  interface Window {
    tolveraKept?: unknown;
  }
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// Read leniently: whatever is missing or of the wrong kind counts as not kept.
export function takeKept(): Kept {
  const raw = window.tolveraKept;
  const o = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const page = o.page !== null && typeof o.page === 'object' ? (o.page as Record<string, unknown>) : {};
  return {
    state: typeof o.state === 'string' && o.state !== '' ? o.state : null,
    page: { dismissed: text(page.dismissed), alert: text(page.alert), busy: false },
  };
}

export function keep(memory: PageMemory): void {
  // Windows: the program's one channel, as {keep} beside the calls' {id, op}.
  const channel = window.chrome?.webview;
  if (channel) {
    try {
      channel.postMessage({ keep: memory });
    } catch {
      // As below: only a fresh page after the next release.
    }
    return;
  }
  const handler = window.webkit?.messageHandlers?.tolveraKeep as unknown as KeepHandler | undefined;
  if (!handler) return;
  try {
    // Nothing comes back; a promise that fails is of no interest either.
    const sent = handler.postMessage(memory) as Promise<unknown> | undefined;
    if (sent && typeof sent.then === 'function') sent.then(undefined, () => {});
  } catch {
    // Losing the memory only means a fresh page after the next release.
  }
}
