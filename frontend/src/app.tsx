import { useCallback, useEffect, useState } from 'preact/hooks';
import * as binding from './binding';
import { Icon } from './icons';
import { keep, takeKept, type Kept } from './kept';
import {
  accountButton,
  decodeState,
  isReady,
  loginDisabled,
  placeholderState,
  refreshDisabled,
  type SavedGame,
  type State,
} from './state';
import { UpdateDialog } from './update_dialog';

export const READ_FAILED_TEXT = '앱 연결을 확인하지 못했습니다.';
export const REFRESH_PERIOD_MS = 250;

export type Run = (operation: () => Promise<void>) => Promise<void>;

// "Kind: text", as the alert line shows a failed action.
export function alertText(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return `Error: ${String(e)}`;
}

// Reads Snapshot at once and then every period, never with two reads outstanding. The state
// is replaced (and the page re-rendered) only when the record's text changed, so an idle page
// does no work beyond the read itself.
function useSnapshots(keptText: string | null, setState: (s: State) => void, setAlert: (t: string) => void) {
  useEffect(() => {
    let alive = true;
    let outstanding = false;
    let lastText: string | null = keptText;
    const read = () => {
      if (outstanding) return;
      outstanding = true;
      binding
        .Snapshot()
        .then((text) => {
          if (!alive || text === lastText) return;
          const next = decodeState(JSON.parse(text));
          lastText = text;
          setState(next);
        })
        .catch(() => {
          if (alive) setAlert(READ_FAILED_TEXT);
        })
        .finally(() => {
          outstanding = false;
        });
    };
    read();
    const timer = setInterval(read, REFRESH_PERIOD_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
}

// The state to start from: the one the shell kept for a page loaded afresh, else the placeholder.
function initialState(kept: Kept): State {
  if (kept.state !== null) {
    try {
      return decodeState(JSON.parse(kept.state));
    } catch {
      // An unreadable record: start as a new page does.
    }
  }
  return placeholderState();
}

export function App() {
  const [kept] = useState(takeKept);
  const [state, setState] = useState<State>(() => initialState(kept));
  const [alert, setAlert] = useState(kept.page.alert);
  const [busy, setBusy] = useState(false);
  // A dialog closed on a phase stays closed only while that phase lasts.
  const [dismissed, setDismissed] = useState(() =>
    kept.page.dismissed === state.updatePhase ? kept.page.dismissed : '',
  );
  useSnapshots(kept.state, setState, setAlert);
  useEffect(() => keep({ dismissed, alert, busy }), [dismissed, alert, busy]);

  const run: Run = useCallback(async (operation) => {
    setBusy(true);
    setAlert('');
    try {
      await operation();
    } catch (e) {
      setAlert(alertText(e));
    } finally {
      setBusy(false);
    }
  }, []);

  return (
    <>
      <Sidebar version={state.version} />
      <main class="main">
        <Header ready={isReady(state)} />
        <UpdateStrip state={state} busy={busy} run={run} />
        {alert !== '' && (
          <div class="line alert" role="alert">
            {alert}
          </div>
        )}
        {state.message !== '' && (
          <div class="line notice" role="status">
            {state.message}
          </div>
        )}
        <AccountCard state={state} busy={busy} run={run} />
        <div class="card-row">
          <GameCard running={state.processes.length > 0} higherRights={state.processes.some((p) => p.higherRights)} />
          <PlayCard state={state} />
        </div>
        <SlotsCard state={state} busy={busy} run={run} />
        <footer class="footer">
          <Icon type="shield" />
          <span>게임 연결과 저장 요청은 백그라운드에서 처리됩니다.</span>
        </footer>
      </main>
      <UpdateDialog state={state} run={run} dismissed={dismissed} setDismissed={setDismissed} />
    </>
  );
}

function Sidebar({ version }: { version: string }) {
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="monogram" aria-hidden="true">
          T
        </span>
        <div>
          <div class="brand-word">TOLVERA</div>
          <div class="brand-sub">REFORGED COMPANION</div>
        </div>
      </div>
      <nav class="nav" aria-label="메뉴">
        <span class="nav-entry" aria-current="page">
          <Icon type="shield" />
          게임 연결
        </span>
      </nav>
      <div class="side-note">
        <div class="side-note-title">
          <span class="live-dot" aria-hidden="true" />
          트레이에서 계속 실행
        </div>
        <p>
          X 버튼은 창을 숨깁니다.
          <br />
          트레이 메뉴에서 종료할 수 있습니다.
        </p>
      </div>
      <div class="side-bottom">
        <div>Windows · v{version}</div>
        <div class="side-bottom-sub">계정과 공식 맵을 한곳에서</div>
      </div>
    </aside>
  );
}

function Header({ ready }: { ready: boolean }) {
  return (
    <header class="header">
      <div class="overline">YOUR ADVENTURE, CONNECTED</div>
      <div class="title-row">
        <h1>플레이 준비</h1>
        {ready ? <span class="pill good">로그인됨</span> : <span class="pill">로그인 필요</span>}
      </div>
      <p class="lead">네이버로 로그인하고 게임을 시작하세요. 연결은 자동으로 진행됩니다.</p>
    </header>
  );
}

interface ActionProps {
  state: State;
  busy: boolean;
  run: Run;
}

function UpdateStrip({ state, busy, run }: ActionProps) {
  return (
    <section class="strip" aria-label="업데이트">
      <span class="strip-icon">
        <Icon type="refresh" />
      </span>
      <div class="strip-text">
        <strong>{state.update}</strong>
        <div class="strip-small">배포 서명과 파일 해시를 확인합니다. 게임 실행 중에도 업데이트할 수 있습니다.</div>
      </div>
      <button type="button" class="btn ghost" disabled={busy} onClick={() => run(binding.CheckUpdates)}>
        다시 확인
      </button>
    </section>
  );
}

export function accountTitle(state: State): string {
  if (!state.user) return '네이버로 시작하세요';
  return state.user.nickname.trim() || '네이버 계정';
}

function AccountCard({ state, busy, run }: ActionProps) {
  const which = accountButton(state);
  return (
    <section class="card account">
      <div class="account-tile" aria-hidden="true">
        N
      </div>
      <div class="account-text">
        <div class="overline">01 / 계정 연결</div>
        <h2>{accountTitle(state)}</h2>
        <p>
          {state.user
            ? '내 계정으로 서버 저장 슬롯을 조회할 수 있습니다.'
            : '로그인하면 게임과 서버 저장 기능을 이용할 수 있습니다.'}
        </p>
      </div>
      {which === 'logout' && (
        <button type="button" class="btn ghost" disabled={busy} onClick={() => run(binding.Logout)}>
          로그아웃
        </button>
      )}
      {which === 'cancel' && (
        <button type="button" class="btn ghost" onClick={() => run(binding.CancelLogin)}>
          로그인 취소
        </button>
      )}
      {which === 'login' && (
        <button
          type="button"
          class="btn primary login"
          disabled={loginDisabled(state, busy)}
          onClick={() => run(binding.Login)}
        >
          네이버로 로그인
          <span class="trail" aria-hidden="true">
            ↗
          </span>
        </button>
      )}
    </section>
  );
}

// Advises starting the game normally: a companion started as administrator would no longer take
// the hand-over of a normal start.
export const HIGHER_RIGHTS_TEXT = '게임이 관리자 권한으로 실행 중이라 맵을 확인할 수 없습니다. 게임을 관리자 권한 없이 다시 실행하세요.';

function GameCard({ running, higherRights }: { running: boolean; higherRights: boolean }) {
  return (
    <section class="card">
      <div class="card-top">
        <Icon type="game" />
        <span class="overline">02 / 게임 연결</span>
      </div>
      <h2>{running ? '리포지드 실행 중' : '게임 실행 대기'}</h2>
      <p>로그인한 상태에서 리포지드 맵을 실행하면 자동으로 연결됩니다.</p>
      {higherRights && <p>{HIGHER_RIGHTS_TEXT}</p>}
    </section>
  );
}

function PlayCard({ state }: { state: State }) {
  const release = state.release;
  return (
    <section class="card">
      <div class="card-top">
        <Icon type="shield" />
        <span class="overline">03 / 플레이 상태</span>
      </div>
      <h2>{release && release.rpg_name !== '' ? release.rpg_name : '연결 대기 중'}</h2>
      <p>
        {release
          ? '플레이 준비가 완료되었습니다. 게임에서 캐릭터를 불러오세요.'
          : '맵 실행 후 잠시 기다려 주세요. 연결되지 않으면 게임과 보조 프로그램의 실행 권한을 확인해 주세요.'}
      </p>
      {release && <p>{`맵 버전 ${release.version} · 슬롯 ${release.slot_count}개`}</p>}
    </section>
  );
}

function SlotsCard({ state, busy, run }: ActionProps) {
  const ready = isReady(state);
  return (
    <section class="card slots-card">
      <div class="slots-head">
        <div>
          <div class="overline">04 / 내 캐릭터</div>
          <h2>서버 저장 슬롯</h2>
        </div>
        <button type="button" class="btn ghost" disabled={refreshDisabled(state, busy)} onClick={() => run(binding.LoadSlots)}>
          새로고침
        </button>
      </div>
      {state.games.length > 0 ? (
        state.games.map((game, i) => <GameBlock key={gameKey(state.games, game, i)} game={game} />)
      ) : (
        <div class="empty">
          <Icon type="box" />
          <p>
            {ready ? '표시할 게임이 없습니다. 새로고침해 주세요.' : '로그인하면 게임별 저장 슬롯을 확인할 수 있습니다.'}
          </p>
        </div>
      )}
    </section>
  );
}

// Games are keyed by their id; a repeated id falls back to its position so blocks never merge.
function gameKey(games: SavedGame[], game: SavedGame, i: number): string {
  return games.findIndex((g) => g.rpg_id === game.rpg_id) === i ? `id:${game.rpg_id}` : `at:${i}`;
}

export interface Tile {
  n: number;
  slot: SavedGame['slots'][number] | null;
}

// Exactly slot_count tiles; tile n shows the first saved slot numbered n. Saved slots outside
// 1..slot_count get no tile.
export function slotTiles(game: SavedGame): Tile[] {
  const tiles: Tile[] = [];
  for (let n = 1; n <= game.slot_count; n++) {
    tiles.push({ n, slot: game.slots.find((s) => s.slot === n) ?? null });
  }
  return tiles;
}

export function formatSavedAt(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString('ko-KR');
}

function GameBlock({ game }: { game: SavedGame }) {
  return (
    <section class="game" aria-label={game.rpg_name}>
      <h3>{game.rpg_name}</h3>
      <p class="game-line">{`저장 ${game.slots.length}개 · 전체 ${game.slot_count}칸`}</p>
      <ul class="slot-grid">
        {slotTiles(game).map(({ n, slot }) =>
          slot ? (
            <li key={n} class="tile filled">
              <div class="tile-label">{`슬롯 ${n}`}</div>
              <div class="tile-level">{`Lv. ${slot.level}`}</div>
              <div class="tile-small">{slot.player_name !== '' ? slot.player_name : '저장된 캐릭터'}</div>
              {slot.updated_at !== 0 && <div class="tile-small">{formatSavedAt(slot.updated_at)}</div>}
            </li>
          ) : (
            <li key={n} class="tile">
              <div class="tile-label">{`슬롯 ${n}`}</div>
              <div class="tile-level">비어 있음</div>
              <div class="tile-small">저장 데이터 없음</div>
            </li>
          ),
        )}
      </ul>
    </section>
  );
}
