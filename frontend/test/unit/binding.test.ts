// The WebView2 channel of the binding: calls carry ids, answers may come in any order, and an
// operation's error reaches the page as RuntimeError with its text.
import { afterEach, describe, expect, it } from 'vitest';
import { CheckUpdates, Login, RuntimeError, Snapshot } from '../../src/binding';
import { keep } from '../../src/kept';

type Listener = (event: { data: unknown }) => void;

// The program's side of window.chrome.webview: it keeps what the page posted and answers when
// the test says so.
function installWebView() {
  const posted: { id: string; op: string }[] = [];
  const listeners: Listener[] = [];
  window.chrome = {
    webview: {
      postMessage: (message) => posted.push(message as { id: string; op: string }),
      addEventListener: (_type, listener) => listeners.push(listener),
    },
  };
  const answer = (data: unknown) => listeners.forEach((l) => l({ data }));
  return { posted, answer, listeners };
}

afterEach(() => {
  delete window.chrome;
});

describe('binding over WebView2', () => {
  it('matches answers to calls by id, whatever their order', async () => {
    const view = installWebView();
    const check = CheckUpdates();
    const snapshot = Snapshot();
    expect(view.posted.map((m) => m.op)).toEqual(['CheckUpdates', 'Snapshot']);
    const [checkId, snapshotId] = view.posted.map((m) => m.id);
    expect(checkId).not.toBe(snapshotId);

    view.answer({ id: snapshotId, result: { version: '0.1.11', games: [] } });
    expect(await snapshot).toBe('{"version":"0.1.11","games":[]}');
    view.answer({ id: checkId, result: null });
    await expect(check).resolves.toBeUndefined();
    expect(view.listeners).toHaveLength(1);
  });

  it('fails the call with RuntimeError and the error text', async () => {
    const view = installWebView();
    const login = Login();
    view.answer({ id: view.posted[0].id, error: '네이버 로그인이 필요합니다' });
    const failure = await login.catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RuntimeError);
    expect(String(failure)).toBe('RuntimeError: 네이버 로그인이 필요합니다');
  });

  it('ignores messages that answer no waiting call', async () => {
    const view = installWebView();
    const snapshot = Snapshot();
    const { id } = view.posted[0];
    for (const stray of [null, 'text', { result: 1 }, { id: id + '0', result: 1 }, { id: 1, result: 1 }]) {
      view.answer(stray);
    }
    view.answer({ id, result: { user: null } });
    expect(await snapshot).toBe('{"user":null}');
    // Answered once: a repeated answer finds nothing waiting.
    view.answer({ id, error: 'late' });
  });
});

describe('kept values over WebView2', () => {
  it('go to the program as {keep}, which no call answer can be taken for', () => {
    const view = installWebView();
    keep({ dismissed: 'latest', alert: '', busy: true });
    expect(view.posted).toEqual([{ keep: { dismissed: 'latest', alert: '', busy: true } }]);
  });
});
