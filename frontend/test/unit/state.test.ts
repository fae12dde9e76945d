import { describe, expect, it } from 'vitest';
import { alertText, slotTiles } from '../../src/app';
import { RuntimeError } from '../../src/binding';
import { iconPath } from '../../src/icons';
import {
  accountButton,
  decodeState,
  dialogCloseLabel,
  dialogHelp,
  dialogSymbol,
  dialogTitle,
  HELP_DONE,
  HELP_ERROR,
  HELP_WORKING,
  isDialogOpen,
  isReady,
  isWorking,
  loginDisabled,
  megabytes,
  percent,
  placeholderState,
  refreshDisabled,
  stepIndex,
  type State,
} from '../../src/state';

const EMPTY: State = {
  version: '',
  user: null,
  loginPending: false,
  message: '',
  update: '',
  updateChecked: false,
  updatePending: false,
  updatePhase: '',
  updateVersion: '',
  updateDownloaded: 0,
  updateTotal: 0,
  processes: [],
  release: null,
  games: [],
};

describe('decodeState', () => {
  it.each([
    { name: 'nothing at all', raw: undefined },
    { name: 'null', raw: null },
    { name: 'an array', raw: [1, 2] },
    { name: 'an empty record', raw: {} },
    {
      name: 'nulls and wrong types everywhere',
      raw: {
        version: 11,
        user: null,
        loginPending: 'yes',
        message: null,
        updateChecked: 1,
        updateTotal: '5',
        updateDownloaded: Number.NaN,
        processes: null,
        release: 'tolvera',
        games: { rpg_id: 'x' },
      },
    },
  ])('gives the empty state for $name', ({ raw }) => {
    expect(decodeState(raw)).toEqual(EMPTY);
  });

  it('decodes partial entries at every level and ignores unknown keys', () => {
    const s = decodeState({
      user: {},
      release: { rpg_name: '톨베라', sha256: 'ab', extra: true },
      processes: [null, { pid: 7, path: 'x.exe', higherRights: true }],
      games: [
        null,
        { rpg_id: 'g', slots: null },
        { rpg_name: 'G', slot_count: 2, slots: [null, { slot: 2, level: 9 }] },
      ],
    });
    expect(s.user).toEqual({ nickname: '' });
    expect(s.release).toEqual({ rpg_name: '톨베라', version: '', slot_count: 0 });
    expect(s.processes).toEqual([
      { pid: 0, higherRights: false },
      { pid: 7, higherRights: true },
    ]);
    expect(s.games).toEqual([
      { rpg_id: '', rpg_name: '', slot_count: 0, slots: [] },
      { rpg_id: 'g', rpg_name: '', slot_count: 0, slots: [] },
      {
        rpg_id: '',
        rpg_name: 'G',
        slot_count: 2,
        slots: [
          { slot: 0, level: 0, player_name: '', updated_at: 0 },
          { slot: 2, level: 9, player_name: '', updated_at: 0 },
        ],
      },
    ]);
  });

  it('starts from the own version and the checking text', () => {
    expect(placeholderState()).toEqual({ ...EMPTY, version: '0.1.11', update: '업데이트 확인 중' });
  });
});

describe('ready flag and button rules', () => {
  const user = { nickname: 'n' };
  it.each([
    // user, checked, pending, loginPending, busy -> ready, account button, login disabled, refresh disabled
    [null, false, false, false, false, false, 'login', true, true],
    [null, true, false, false, false, false, 'login', false, true],
    [null, true, true, false, false, false, 'login', true, true],
    [null, true, false, false, true, false, 'login', true, true],
    [null, true, false, true, false, false, 'cancel', false, true],
    [user, true, false, false, false, true, 'logout', false, false],
    [user, true, false, true, false, true, 'logout', false, false],
    [user, true, false, false, true, true, 'logout', true, true],
    [user, false, false, false, false, false, 'logout', true, true],
    [user, true, true, false, false, false, 'logout', true, true],
  ] as const)(
    'user %o checked %s pending %s loginPending %s busy %s',
    (u, updateChecked, updatePending, loginPending, busy, ready, button, loginOff, refreshOff) => {
      const s = { ...EMPTY, user: u, updateChecked, updatePending, loginPending };
      expect(isReady(s)).toBe(ready);
      expect(accountButton(s)).toBe(button);
      expect(loginDisabled(s, busy)).toBe(loginOff);
      expect(refreshDisabled(s, busy)).toBe(refreshOff);
    },
  );
});

describe('download figures', () => {
  it.each([
    [0, 0, 0],
    [500, 0, 0],
    [500, -1, 0],
    [0, 1000, 0],
    [999, 1000, 99],
    [1, 3, 33],
    [2, 3, 66],
    [1000, 1000, 100],
    [5000, 1000, 100],
    [9_007_199_254_740_000, 9_007_199_254_740_991, 99],
  ])('%d of %d bytes is %d%%', (downloaded, total, expected) => {
    expect(percent(downloaded, total)).toBe(expected);
  });

  it.each([
    [0, 0, '0.0 / 0.0 MB'],
    [13_107_200, 50_331_648, '12.5 / 48.0 MB'],
    [52_429, 1_048_576, '0.1 / 1.0 MB'],
    [1_572_864, 3_617_587, '1.5 / 3.4 MB'],
    [1_572_864, 3_617_588, '1.5 / 3.5 MB'],
  ])('%d of %d bytes reads %s', (downloaded, total, expected) => {
    expect(megabytes(downloaded, total)).toBe(expected);
  });
});

describe('dialog per phase', () => {
  it.each([
    // phase, working, step, title, symbol, help, close label
    ['checking', true, null, '새 버전을 확인하고 있어요', '↓', HELP_WORKING, '닫기'],
    ['downloading', true, 0, '업데이트를 다운로드합니다', '↓', HELP_WORKING, '닫기'],
    ['verifying', true, 1, '안전한 파일인지 확인합니다', '↓', HELP_WORKING, '닫기'],
    ['installing', true, 2, '새 버전을 준비합니다', '↓', HELP_WORKING, '닫기'],
    ['restarting', true, 3, '곧 다시 시작합니다', '↓', HELP_WORKING, '닫기'],
    ['error', false, null, '업데이트를 완료하지 못했어요', '!', HELP_ERROR, '닫기'],
    ['latest', false, null, '최신 버전을 사용하고 있어요', '✓', HELP_DONE, '확인'],
    ['paused', false, null, '업데이트', '↓', HELP_DONE, '닫기'],
    ['toString', false, null, '업데이트', '↓', HELP_DONE, '닫기'],
    ['', false, null, '업데이트', '↓', HELP_DONE, '닫기'],
  ] as const)('%s', (phase, working, step, title, symbol, help, close) => {
    expect(isWorking(phase)).toBe(working);
    expect(stepIndex(phase)).toBe(step);
    expect(dialogTitle(phase)).toBe(title);
    expect(dialogSymbol(phase)).toBe(symbol);
    expect(dialogHelp(phase)).toBe(help);
    expect(dialogCloseLabel(phase)).toBe(close);
  });

  it.each([
    ['', '', false],
    ['', 'latest', false],
    ['latest', '', true],
    ['latest', 'latest', false],
    ['checking', 'latest', true],
  ])('phase %o dismissed %o is open: %s', (phase, dismissed, open) => {
    expect(isDialogOpen(phase, dismissed)).toBe(open);
  });
});

describe('slot tiles', () => {
  const slot = (n: number, level: number) => ({ slot: n, level, player_name: '', updated_at: 0 });
  it('draws exactly slot_count tiles, first match wins, out-of-range slots get none', () => {
    const tiles = slotTiles({
      rpg_id: 'g',
      rpg_name: 'G',
      slot_count: 3,
      slots: [slot(2, 10), slot(2, 20), slot(0, 1), slot(4, 1), slot(-1, 1)],
    });
    expect(tiles.map((t) => [t.n, t.slot?.level ?? null])).toEqual([
      [1, null],
      [2, 10],
      [3, null],
    ]);
  });

  it.each([0, -2])('draws no tile for slot_count %d', (count) => {
    expect(slotTiles({ rpg_id: 'g', rpg_name: 'G', slot_count: count, slots: [slot(1, 1)] })).toEqual([]);
  });
});

describe('alert text and icons', () => {
  it.each([
    [new RuntimeError('다른 작업이 진행 중입니다'), 'RuntimeError: 다른 작업이 진행 중입니다'],
    [new TypeError("Cannot read properties of undefined (reading 'messageHandlers')"), "TypeError: Cannot read properties of undefined (reading 'messageHandlers')"],
    ['plain', 'Error: plain'],
  ])('%o shows as %s', (error, text) => {
    expect(alertText(error)).toBe(text);
  });

  it.each([
    ['shield', 'M12 3l8 3v6c0 5-8 9-8 9s-8-4-8-9V6z M8 12l3 3 5-6'],
    ['game', 'M3 5h18v12H3z M8 21h8 M12 17v4'],
    ['box', 'M3 7l9-4 9 4v11l-9 4-9-4z M3 7l9 4 9-4 M12 11v11'],
    ['refresh', 'M20 7v5h-5 M4 17v-5h5 M5 7a8 8 0 0 1 13-2l2 3 M4 16l2 3a8 8 0 0 0 13-2'],
    ['constructor', 'M20 7v5h-5 M4 17v-5h5 M5 7a8 8 0 0 1 13-2l2 3 M4 16l2 3a8 8 0 0 0 13-2'],
  ])('draws %s', (type, d) => {
    expect(iconPath(type)).toBe(d);
  });
});
