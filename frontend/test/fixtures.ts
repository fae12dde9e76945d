// Snapshots as the companion writes them: every key present, lists never null.

export function baseState(): Record<string, unknown> {
  return {
    games: [],
    version: '0.1.11',
    user: null,
    message: '',
    loginPending: false,
    update: '최신 버전입니다',
    updateChecked: true,
    updatePending: false,
    updatePhase: '',
    updateVersion: '',
    updateDownloaded: 0,
    updateTotal: 0,
    processes: [],
    processError: '',
    mapPath: '',
    mapHash: '',
    mapStatus: '게임 연결 대기',
    release: null,
    slots: [],
    slotCount: 0,
    bridgeStatus: '보호 브리지 준비 중',
  };
}

export function signedIn(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    ...baseState(),
    user: { nickname: '모험가', account_id: 'a-1', display_name: 'Adventurer' },
    ...extra,
  };
}

// Signed in, a game running an official map, two games with saved slots.
export function playing(): Record<string, unknown> {
  return signedIn({
    message: '공식 맵이 확인되었습니다',
    processes: [{ pid: 4120, path: 'C:\\Games\\Warcraft III.exe', mapPath: 'C:\\Maps\\tolvera.w3x' }],
    release: { sha256: 'ab'.repeat(32), rpg_id: 'tolvera', rpg_name: '톨베라 온라인', version: '3.2.1', slot_count: 6 },
    games: [
      {
        rpg_id: 'tolvera',
        rpg_name: '톨베라 온라인',
        slot_count: 6,
        slots: [
          { slot: 1, level: 42, player_name: '검은바람', updated_at: 1_718_000_000 },
          { slot: 3, level: 7, player_name: '', updated_at: 0 },
          { slot: 5, level: 99, player_name: 'AVeryLongPlayerNameWithoutAnyBreaks_0123456789', updated_at: 1_718_100_000 },
        ],
      },
      {
        rpg_id: 'ardenix',
        rpg_name: '아르데닉스',
        slot_count: 3,
        slots: [{ slot: 2, level: 15, player_name: '은빛궁수', updated_at: 1_717_000_000 }],
      },
    ],
  });
}

export function updating(phase: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return signedIn({
    updatePhase: phase,
    updateChecked: false,
    updatePending: true,
    updateVersion: '0.1.12',
    update: '새 버전 0.1.12을 내려받는 중입니다',
    ...extra,
  });
}
