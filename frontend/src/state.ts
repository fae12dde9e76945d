// The companion's state record as the page reads it, and the values derived from it.

export interface User {
  nickname: string;
}

export interface MapRelease {
  rpg_name: string;
  version: string;
  slot_count: number;
}

export interface SavedSlot {
  slot: number;
  level: number;
  player_name: string;
  updated_at: number;
}

export interface SavedGame {
  rpg_id: string;
  rpg_name: string;
  slot_count: number;
  slots: SavedSlot[];
}

export interface GameProcess {
  pid: number;
  // The game runs with higher rights than the companion, which therefore cannot see its map.
  higherRights: boolean;
}

export interface State {
  version: string;
  user: User | null;
  loginPending: boolean;
  message: string;
  update: string;
  updateChecked: boolean;
  updatePending: boolean;
  updatePhase: string;
  updateVersion: string;
  updateDownloaded: number;
  updateTotal: number;
  processes: GameProcess[];
  release: MapRelease | null;
  games: SavedGame[];
}

export const UPDATE_CHECKING_TEXT = '업데이트 확인 중';

declare const __PROGRAM_VERSION__: string;

// What the page shows until the first snapshot has been read.
export function placeholderState(): State {
  return decodeState({ version: __PROGRAM_VERSION__, update: UPDATE_CHECKING_TEXT });
}

// Lenient decoding: a missing or mistyped key takes its type's empty value, a missing or null
// list is empty, a missing or null nested record stays absent. Entries of lists decode the same way.
type Obj = Record<string, unknown>;

function asObject(v: unknown): Obj | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null;
}
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const int = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const flag = (v: unknown): boolean => v === true;
function list<T>(v: unknown, entry: (o: Obj) => T): T[] {
  return Array.isArray(v) ? v.map((e) => entry(asObject(e) ?? {})) : [];
}
function record<T>(v: unknown, decode: (o: Obj) => T): T | null {
  const o = asObject(v);
  return o ? decode(o) : null;
}

const decodeUser = (o: Obj): User => ({ nickname: text(o.nickname) });
const decodeRelease = (o: Obj): MapRelease => ({
  rpg_name: text(o.rpg_name),
  version: text(o.version),
  slot_count: int(o.slot_count),
});
const decodeSavedSlot = (o: Obj): SavedSlot => ({
  slot: int(o.slot),
  level: int(o.level),
  player_name: text(o.player_name),
  updated_at: int(o.updated_at),
});
const decodeSavedGame = (o: Obj): SavedGame => ({
  rpg_id: text(o.rpg_id),
  rpg_name: text(o.rpg_name),
  slot_count: int(o.slot_count),
  slots: list(o.slots, decodeSavedSlot),
});
const decodeProcess = (o: Obj): GameProcess => ({ pid: int(o.pid), higherRights: flag(o.higherRights) });

export function decodeState(raw: unknown): State {
  const o = asObject(raw) ?? {};
  return {
    version: text(o.version),
    user: record(o.user, decodeUser),
    loginPending: flag(o.loginPending),
    message: text(o.message),
    update: text(o.update),
    updateChecked: flag(o.updateChecked),
    updatePending: flag(o.updatePending),
    updatePhase: text(o.updatePhase),
    updateVersion: text(o.updateVersion),
    updateDownloaded: int(o.updateDownloaded),
    updateTotal: int(o.updateTotal),
    processes: list(o.processes, decodeProcess),
    release: record(o.release, decodeRelease),
    games: list(o.games, decodeSavedGame),
  };
}

// Mirrors the companion's credentials gate as far as the page can see it.
export function isReady(s: State): boolean {
  return s.user !== null && s.updateChecked && !s.updatePending;
}

// ---- the update dialog's derived values ----

export const WORKING_PHASES = ['checking', 'downloading', 'verifying', 'installing', 'restarting'];
export const STEP_PHASES = ['downloading', 'verifying', 'installing', 'restarting'];
export const STEP_LABELS = ['다운로드', '검증', '설치 준비', '다시 시작'];

export const isWorking = (phase: string): boolean => WORKING_PHASES.includes(phase);

export function stepIndex(phase: string): number | null {
  const i = STEP_PHASES.indexOf(phase);
  return i < 0 ? null : i;
}

export function percent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.floor((downloaded / total) * 100));
}

const MIB = 1_048_576;
export function megabytes(downloaded: number, total: number): string {
  return `${(downloaded / MIB).toFixed(1)} / ${(total / MIB).toFixed(1)} MB`;
}

const TITLES: Record<string, string> = {
  checking: '새 버전을 확인하고 있어요',
  downloading: '업데이트를 다운로드합니다',
  verifying: '안전한 파일인지 확인합니다',
  installing: '새 버전을 준비합니다',
  restarting: '곧 다시 시작합니다',
  error: '업데이트를 완료하지 못했어요',
  latest: '최신 버전을 사용하고 있어요',
};
export const dialogTitle = (phase: string): string =>
  Object.prototype.hasOwnProperty.call(TITLES, phase) ? TITLES[phase] : '업데이트';

export function dialogSymbol(phase: string): string {
  if (phase === 'error') return '!';
  if (phase === 'latest') return '✓';
  return '↓';
}

export const HELP_ERROR = '네트워크 연결을 확인한 뒤 다시 시도해 주세요. 기존 프로그램 파일은 유지됩니다.';
export const HELP_WORKING = '게임을 종료할 필요가 없습니다. 재시작 중에는 저장·로드를 잠시 기다려 주세요.';
export const HELP_DONE = '업데이트 확인이 완료되었습니다. 계속 이용하셔도 됩니다.';

export function dialogHelp(phase: string): string {
  if (phase === 'error') return HELP_ERROR;
  return isWorking(phase) ? HELP_WORKING : HELP_DONE;
}

export const dialogCloseLabel = (phase: string): string => (phase === 'latest' ? '확인' : '닫기');

export const isDialogOpen = (phase: string, dismissed: string): boolean => phase !== '' && phase !== dismissed;

// ---- the buttons' rules ----

export type AccountButton = 'logout' | 'cancel' | 'login';

export function accountButton(s: State): AccountButton {
  if (s.user) return 'logout';
  return s.loginPending ? 'cancel' : 'login';
}

export const loginDisabled = (s: State, busy: boolean): boolean => busy || !s.updateChecked || s.updatePending;
export const refreshDisabled = (s: State, busy: boolean): boolean => busy || !isReady(s);
