// The page in a DOM, against a scripted shell handler, with the refresh timer under test control.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app';
import { baseState, playing, signedIn, updating } from '../fixtures';

interface Deferred {
  op: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

// The shell's message handler, scripted as the shell answers: Snapshot with the JSON text of
// `state` (or a failed call while `snapshotFails`); an op listed in `errors` with {error} holding
// its text, the others with "null"; ops listed in `hold` stay pending until the test settles them.
const shell = {
  state: baseState() as Record<string, unknown>,
  snapshotFails: false,
  errors: {} as Record<string, string>,
  hold: new Set<string>(),
  pending: [] as Deferred[],
  calls: [] as string[],
};

function installShell() {
  window.webkit = {
    messageHandlers: {
      tolvera: {
        postMessage: ({ op }) => {
          shell.calls.push(op);
          if (shell.hold.has(op)) {
            return new Promise((resolve, reject) => shell.pending.push({ op, resolve, reject }));
          }
          if (op === 'Snapshot') {
            return shell.snapshotFails
              ? Promise.reject(new TypeError('gone'))
              : Promise.resolve(JSON.stringify(shell.state));
          }
          return Promise.resolve(shell.errors[op] ? { error: shell.errors[op] } : 'null');
        },
      },
    },
  };
}

let root: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  shell.state = baseState();
  shell.snapshotFails = false;
  shell.errors = {};
  shell.hold = new Set();
  shell.pending = [];
  shell.calls = [];
  installShell();
  delete window.tolveraKept;
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  vi.useRealTimers();
});

async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount(state?: Record<string, unknown>) {
  if (state) shell.state = state;
  act(() => render(<App />, root));
  await advance(0);
}

async function show(state: Record<string, unknown>) {
  shell.state = state;
  await advance(250);
}

const text = () => root.ownerDocument.body.textContent ?? '';
const button = (name: string) =>
  [...document.querySelectorAll('button')].find((b) => b.textContent!.replace('↗', '').trim() === name) ?? null;
const snapshots = () => shell.calls.filter((c) => c === 'Snapshot').length;
const alertLine = () => root.querySelector('[role="alert"]')?.textContent ?? null;
const dialog = () => document.querySelector('dialog')!;

// Settles the oldest held call and lets the page take in the result.
async function settle(value: unknown) {
  await act(async () => shell.pending.shift()!.resolve(value));
  await advance(0);
}

async function click(name: string) {
  const b = button(name);
  if (!b) throw new Error(`no button ${name}`);
  await act(async () => {
    b.click();
  });
  await advance(0);
}

describe('refresh cycle', () => {
  it('shows the placeholder until the first read and keeps one read outstanding', async () => {
    shell.hold.add('Snapshot');
    await mount(signedIn());
    expect(snapshots()).toBe(1);
    expect(text()).toContain('Windows · v0.1.11');
    expect(text()).toContain('업데이트 확인 중');
    expect(root.querySelector('.pill')!.textContent).toBe('로그인 필요');

    await advance(2000); // eight ticks, all while the first read is outstanding
    expect(snapshots()).toBe(1);

    await settle(JSON.stringify(shell.state));
    expect(root.querySelector('.pill')!.textContent).toBe('로그인됨');
    expect(text()).not.toContain('업데이트 확인 중');

    await advance(250);
    expect(snapshots()).toBe(2);
  });

  it('reads every 250 ms', async () => {
    await mount();
    await advance(1000);
    expect(snapshots()).toBe(5);
  });

  it('keeps the last state on a failed read and the alert until the next action', async () => {
    await mount(playing());
    expect(text()).toContain('아르데닉스');
    shell.snapshotFails = true;
    await advance(250);
    expect(alertLine()).toBe('앱 연결을 확인하지 못했습니다.');
    expect(text()).toContain('아르데닉스');

    shell.snapshotFails = false;
    await show({ ...playing(), games: [] });
    expect(text()).not.toContain('아르데닉스');
    expect(alertLine()).toBe('앱 연결을 확인하지 못했습니다.');

    await click('새로고침');
    expect(shell.calls).toContain('LoadSlots');
    expect(alertLine()).toBeNull();
  });

  it('treats a record that does not parse as a failed read', async () => {
    await mount(signedIn());
    window.webkit!.messageHandlers!.tolvera!.postMessage = () => Promise.resolve('{"user": ');
    await advance(250);
    expect(alertLine()).toBe('앱 연결을 확인하지 못했습니다.');
    expect(text()).toContain('모험가');
  });

  it('stops reading on unmount and drops a pending result', async () => {
    shell.hold.add('Snapshot');
    await mount();
    act(() => render(null, root));
    await settle(JSON.stringify(playing()));
    await advance(1000);
    expect(snapshots()).toBe(1);
    expect(root.innerHTML).toBe('');
  });
});

describe('what the page shows', () => {
  const game = (slotCount: number, slots: object[]) => ({ rpg_id: 'g', rpg_name: '게임', slot_count: slotCount, slots });
  it.each([
    {
      name: 'a nickname of blanks',
      state: signedIn({ user: { nickname: ' \u3000 ' } }),
      shows: ['네이버 계정', '내 계정으로 서버 저장 슬롯을 조회할 수 있습니다.'],
      hides: [],
    },
    {
      name: 'a trimmed nickname',
      state: signedIn({ user: { nickname: '  모험가 ' } }),
      shows: ['모험가'],
      hides: ['네이버 계정', '  모험가 '],
    },
    {
      name: 'signed in while the check runs',
      state: signedIn({ updateChecked: false }),
      shows: ['모험가', '로그인 필요'],
      hides: ['로그인됨'],
    },
    {
      name: 'a release with an empty name',
      state: signedIn({ release: { rpg_name: '', version: '1.0', slot_count: 4 } }),
      shows: ['연결 대기 중', '플레이 준비가 완료되었습니다. 게임에서 캐릭터를 불러오세요.', '맵 버전 1.0 · 슬롯 4개'],
      hides: ['맵 실행 후 잠시 기다려 주세요.'],
    },
    {
      name: 'no release',
      state: signedIn(),
      shows: ['연결 대기 중', '맵 실행 후 잠시 기다려 주세요. 연결되지 않으면 게임과 보조 프로그램의 실행 권한을 확인해 주세요.'],
      hides: ['맵 버전'],
    },
    {
      name: 'two game processes',
      state: signedIn({ processes: [{ pid: 1 }, { pid: 2 }] }),
      shows: ['리포지드 실행 중'],
      hides: ['게임 실행 대기'],
    },
    {
      name: 'no game process',
      state: signedIn(),
      shows: ['게임 실행 대기'],
      hides: ['리포지드 실행 중', '관리자 권한'],
    },
    {
      name: 'a game with higher rights beside one without',
      state: signedIn({ processes: [{ pid: 1 }, { pid: 2, higherRights: true }] }),
      shows: [
        '리포지드 실행 중',
        '게임이 관리자 권한으로 실행 중이라 맵을 확인할 수 없습니다. 게임을 관리자 권한 없이 다시 실행하세요.',
      ],
      hides: ['보조 프로그램을 관리자'],
    },
    {
      name: 'games without higher rights',
      state: signedIn({ processes: [{ pid: 1, higherRights: false }] }),
      shows: ['리포지드 실행 중'],
      hides: ['관리자 권한으로 실행 중'],
    },
    {
      name: 'a game with slot_count 0',
      state: signedIn({ games: [game(0, [{ slot: 1, level: 3 }])] }),
      shows: ['게임', '저장 1개 · 전체 0칸'],
      hides: ['슬롯 1'],
    },
    {
      name: 'a save without time or player name',
      state: signedIn({ games: [game(1, [{ slot: 1, level: 12, player_name: '', updated_at: 0 }])] }),
      shows: ['슬롯 1', 'Lv. 12', '저장된 캐릭터', '저장 1개 · 전체 1칸'],
      hides: ['비어 있음', '1970'],
    },
    {
      name: 'no games while ready',
      state: signedIn(),
      shows: ['표시할 게임이 없습니다. 새로고침해 주세요.'],
      hides: ['로그인하면 게임별 저장 슬롯을 확인할 수 있습니다.'],
    },
    {
      name: 'no games after signing out',
      state: baseState(),
      shows: ['로그인하면 게임별 저장 슬롯을 확인할 수 있습니다.', '네이버로 시작하세요'],
      hides: ['표시할 게임이 없습니다.'],
    },
    {
      name: 'a notice',
      state: signedIn({ message: '로그인되었습니다' }),
      shows: ['로그인되었습니다'],
      hides: [],
    },
  ])('$name', async ({ state, shows, hides }) => {
    await mount(state);
    for (const t of shows) expect(text()).toContain(t);
    for (const t of hides) expect(text()).not.toContain(t);
  });

  it('draws the tiles of a game, first match wins, outside slots only counted', async () => {
    const at = 1_718_000_000;
    await mount(
      signedIn({
        games: [
          game(3, [
            { slot: 2, level: 40, player_name: '첫째', updated_at: at },
            { slot: 2, level: 50, player_name: '둘째', updated_at: 0 },
            { slot: 9, level: 1, player_name: '바깥', updated_at: 0 },
          ]),
        ],
      }),
    );
    const tiles = [...root.querySelectorAll('.slot-grid li')].map((li) =>
      [...li.children].map((c) => c.textContent),
    );
    expect(tiles).toEqual([
      ['슬롯 1', '비어 있음', '저장 데이터 없음'],
      ['슬롯 2', 'Lv. 40', '첫째', new Date(at * 1000).toLocaleString('ko-KR')],
      ['슬롯 3', '비어 있음', '저장 데이터 없음'],
    ]);
    expect(text()).toContain('저장 3개 · 전체 3칸');
    expect(root.querySelector('section.game')!.getAttribute('aria-label')).toBe('게임');
    expect(root.querySelector('.notice')).toBeNull();
  });
});

describe('actions', () => {
  it('shows an operation error as RuntimeError and clears it on the next action', async () => {
    shell.errors.Login = '업데이트 확인 또는 설치가 필요합니다';
    await mount(baseState());
    await click('네이버로 로그인');
    expect(alertLine()).toBe('RuntimeError: 업데이트 확인 또는 설치가 필요합니다');
    await click('다시 확인');
    expect(alertLine()).toBeNull();
    expect(shell.calls.filter((c) => c !== 'Snapshot')).toEqual(['Login', 'CheckUpdates']);
  });

  it("shows a failed call with the runtime's kind name", async () => {
    await mount(baseState());
    delete window.webkit;
    await click('다시 확인');
    expect(alertLine()).toMatch(/^TypeError: /);
  });

  it("keeps the kind of a call that the shell could not deliver", async () => {
    await mount(baseState());
    window.webkit!.messageHandlers!.tolvera!.postMessage = () =>
      Promise.reject(new DOMException('The object can not be cloned.', 'DataCloneError'));
    await click('다시 확인');
    expect(alertLine()).toBe('DataCloneError: The object can not be cloned.');
  });

  it('disables the busy-bound buttons while an action runs, but never the cancel button', async () => {
    shell.hold.add('CheckUpdates');
    await mount(baseState());
    await show({ ...baseState(), loginPending: true });
    expect(button('네이버로 로그인')).toBeNull();
    await click('다시 확인');
    expect(button('다시 확인')!.disabled).toBe(true);
    expect(button('로그인 취소')!.disabled).toBe(false);
    await click('로그인 취소');
    expect(shell.calls).toContain('CancelLogin');

    await settle('null');
    expect(button('다시 확인')!.disabled).toBe(false);
  });

  it.each([
    { name: 'signed out, check running', state: { ...baseState(), updateChecked: false }, enabled: ['다시 확인'], disabled: ['네이버로 로그인', '새로고침'] },
    { name: 'signed out, checked', state: baseState(), enabled: ['다시 확인', '네이버로 로그인'], disabled: ['새로고침'] },
    { name: 'signed out, update pending', state: { ...baseState(), updatePending: true }, enabled: ['다시 확인'], disabled: ['네이버로 로그인', '새로고침'] },
    { name: 'signed in, update pending', state: signedIn({ updatePending: true }), enabled: ['다시 확인', '로그아웃'], disabled: ['새로고침'] },
    { name: 'signed in, ready', state: signedIn(), enabled: ['다시 확인', '로그아웃', '새로고침'], disabled: [] },
  ])('enables the right buttons: $name', async ({ state, enabled, disabled }) => {
    await mount(state);
    for (const name of enabled) expect(button(name)?.disabled, name).toBe(false);
    for (const name of disabled) expect(button(name)?.disabled, name).toBe(true);
    // exactly one account button
    const account = ['로그아웃', '로그인 취소', '네이버로 로그인'].filter((n) => button(n));
    expect(account).toHaveLength(1);
  });

  it.each([
    ['로그아웃', 'Logout', signedIn()],
    ['새로고침', 'LoadSlots', signedIn()],
    ['네이버로 로그인', 'Login', baseState()],
  ] as const)('%s calls %s', async (name, op, state) => {
    await mount(state);
    await click(name);
    expect(shell.calls.filter((c) => c !== 'Snapshot')).toEqual([op]);
  });
});

describe('update dialog', () => {
  const escape = async () => {
    await act(async () => {
      dialog().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    await advance(0);
  };

  it('follows the phases: closed on latest, reopened by a new check, never on empty', async () => {
    await mount(signedIn());
    expect(dialog().open).toBe(false);
    await show(signedIn({ updatePhase: 'latest' }));
    expect(dialog().open).toBe(true);
    expect(document.activeElement).toBe(dialog());
    await click('확인');
    expect(dialog().open).toBe(false);
    await advance(1000);
    expect(dialog().open).toBe(false);

    await show(signedIn({ updatePhase: 'checking' }));
    expect(dialog().open).toBe(true);
    expect(button('확인')).toBeNull();
    await show(signedIn({ updatePhase: 'latest' }));
    expect(dialog().open).toBe(true);

    await show(signedIn({ updatePhase: '' }));
    expect(dialog().open).toBe(false);
  });

  it('refuses Escape while downloading and closes on it in error', async () => {
    await mount(updating('downloading', { updateDownloaded: 10, updateTotal: 0 }));
    expect(dialog().open).toBe(true);
    await escape();
    expect(dialog().open).toBe(true);
    expect(dialog().querySelector('.meter-labels')!.textContent).toBe('0.0 / 0.0 MB0%');
    expect(dialog().querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('0');

    await show(updating('error', { update: '서버 연결을 확인하세요' }));
    expect(dialog().querySelector('#update-status')!.textContent).toBe('서버 연결을 확인하세요');
    await click('다시 시도');
    expect(shell.calls).toContain('CheckUpdates');
    await escape();
    expect(dialog().open).toBe(false);
  });

  it('shows an unknown phase as a finished plain update', async () => {
    await mount(signedIn({ updatePhase: 'paused', updateVersion: '' }));
    const d = dialog();
    expect(d.open).toBe(true);
    expect(d.querySelector('h2')!.textContent).toBe('업데이트');
    expect(d.querySelector('.symbol')!.textContent).toBe('↓');
    expect(d.querySelector('.meter')).toBeNull();
    expect(d.querySelector('.steps')).toBeNull();
    expect(d.querySelector('.help')!.textContent).toBe('업데이트 확인이 완료되었습니다. 계속 이용하셔도 됩니다.');
    expect([...d.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['닫기']);
    expect(d.querySelector('.versions')!.textContent).toBe('현재 v0.1.11');
  });

  it('marks steps done, current and ahead', async () => {
    await mount(updating('verifying'));
    const steps = [...dialog().querySelectorAll('.steps li')].map((li) => [
      li.querySelector('.step-mark')!.textContent,
      li.getAttribute('aria-current'),
    ]);
    expect(steps).toEqual([
      ['✓', null],
      ['2', 'step'],
      ['3', null],
      ['4', null],
    ]);
    expect(dialog().querySelector('.meter-labels')!.textContent).toBe('잠시만 기다려 주세요');
    expect(dialog().querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('안전한 파일인지 확인합니다');
    expect(dialog().querySelector('.versions')!.textContent).toBe('현재 v0.1.11→새 버전 v0.1.12');
  });
});

describe('a page loaded afresh after the shell released it', () => {
  const kept: unknown[] = [];
  const keepWith = (state: Record<string, unknown> | null, page: Record<string, unknown>) => {
    window.tolveraKept = { state: state && JSON.stringify(state), page };
  };
  beforeEach(() => {
    kept.length = 0;
    window.webkit!.messageHandlers!.tolveraKeep = {
      postMessage: (m: unknown) => kept.push(structuredClone(m)),
    } as never;
  });

  it.each([
    { name: 'an update in progress shows its dialog', state: updating('downloading', { updateDownloaded: 5 * 1_048_576, updateTotal: 10 * 1_048_576 }), dismissed: '', open: true },
    { name: 'a dialog closed on its phase stays closed', state: signedIn({ updatePhase: 'latest' }), dismissed: 'latest', open: false },
    { name: 'a dismissal of another phase does not carry over', state: updating('error'), dismissed: 'latest', open: true },
  ])('starts from the kept state before any read answers: $name', async ({ state, dismissed, open }) => {
    shell.hold.add('Snapshot');
    keepWith(state, { dismissed, alert: '', busy: false });
    await mount(state);
    expect(snapshots()).toBe(1);
    expect(text()).not.toContain('업데이트 확인 중');
    expect(root.querySelector('.strip strong')!.textContent).toBe(state.update);
    expect(text()).toContain('모험가');
    expect(dialog().open).toBe(open);
    if (open && state.updatePhase === 'downloading') {
      expect(dialog().querySelector('.meter-labels')!.textContent).toBe('5.0 / 10.0 MB50%');
    }
  });

  it('forgets a kept dismissal once the phase moves on, and keeps the kept alert until an action', async () => {
    keepWith(signedIn({ updatePhase: 'latest' }), { dismissed: 'latest', alert: '앱 연결을 확인하지 못했습니다.', busy: false });
    await mount(signedIn({ updatePhase: 'latest' }));
    expect(dialog().open).toBe(false);
    expect(alertLine()).toBe('앱 연결을 확인하지 못했습니다.');
    await show(signedIn({ updatePhase: 'checking' }));
    expect(dialog().open).toBe(true);
    await click('다시 확인');
    expect(alertLine()).toBeNull();
  });

  it('starts from the placeholder when what was kept is unreadable', async () => {
    shell.hold.add('Snapshot');
    window.tolveraKept = { state: '{"user": ', page: 'nonsense' };
    await mount(signedIn());
    expect(text()).toContain('업데이트 확인 중');
    expect(alertLine()).toBeNull();
  });

  it('hands its own values to the shell as they change', async () => {
    shell.hold.add('CheckUpdates');
    await mount(signedIn({ updatePhase: 'latest' }));
    await click('확인');
    await click('다시 확인');
    expect(kept.at(-1)).toEqual({ dismissed: 'latest', alert: '', busy: true });
    await act(async () => shell.pending.shift()!.resolve({ error: '서버 연결을 확인하세요' }));
    await advance(0);
    expect(kept.at(-1)).toEqual({ dismissed: 'latest', alert: 'RuntimeError: 서버 연결을 확인하세요', busy: false });
  });
});
