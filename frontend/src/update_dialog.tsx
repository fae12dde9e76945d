import { useLayoutEffect, useRef } from 'preact/hooks';
import * as binding from './binding';
import type { Run } from './app';
import {
  dialogCloseLabel,
  dialogHelp,
  dialogSymbol,
  dialogTitle,
  isDialogOpen,
  isWorking,
  megabytes,
  percent,
  STEP_LABELS,
  stepIndex,
  type State,
} from './state';

export const DOWNLOAD_METER_NAME = '업데이트 다운로드 진행률';

// The modal that follows the companion's update phases. It is open while the phase is not
// empty and differs from the phase the user closed it on; a new phase clears that memory.
export interface DialogProps {
  state: State;
  run: Run;
  dismissed: string;
  setDismissed: (phase: string) => void;
}

export function UpdateDialog({ state, run, dismissed, setDismissed }: DialogProps) {
  const phase = state.updatePhase;
  const working = isWorking(phase);
  const open = isDialogOpen(phase, dismissed);
  const ref = useRef<HTMLDialogElement>(null);

  // The dialog's own listeners read the latest values through this ref.
  const now = useRef({ phase, working, open });
  now.current = { phase, working, open };

  useLayoutEffect(() => {
    const dialog = ref.current!;
    if (open && !dialog.open) {
      dialog.showModal();
      dialog.focus();
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open]);

  // Only a change of phase forgets the dismissal: a page loaded afresh starts with the one it kept.
  const lastPhase = useRef(phase);
  useLayoutEffect(() => {
    if (lastPhase.current === phase) return;
    lastPhase.current = phase;
    setDismissed('');
  }, [phase]);

  useLayoutEffect(() => {
    const dialog = ref.current!;
    const dismiss = () => {
      if (!now.current.working) setDismissed(now.current.phase);
    };
    // Escape is handled here rather than left to the browser, which may not let a page
    // refuse a close request; while working it does nothing.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      dismiss();
    };
    const onCancel = (e: Event) => {
      e.preventDefault();
      dismiss();
    };
    // Should the browser close it anyway, put the dialog back in line with the state.
    const onClose = () => {
      if (!now.current.open) return;
      if (now.current.working) {
        dialog.showModal();
        dialog.focus();
      } else {
        setDismissed(now.current.phase);
      }
    };
    dialog.addEventListener('keydown', onKey);
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onClose);
    return () => {
      dialog.removeEventListener('keydown', onKey);
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onClose);
    };
  }, []);

  const title = dialogTitle(phase);
  const step = stepIndex(phase);
  return (
    <dialog
      ref={ref}
      class={working ? 'update-dialog working' : 'update-dialog'}
      aria-labelledby="update-title"
      aria-describedby="update-status"
      tabIndex={-1}
    >
      <div class="symbol" aria-hidden="true">
        {dialogSymbol(phase)}
      </div>
      <div class="overline">TOLVERA · SOFTWARE UPDATE</div>
      <h2 id="update-title">{title}</h2>
      <p id="update-status" role="status">
        {state.update}
      </p>
      <div class="versions">
        <span>{`현재 v${state.version}`}</span>
        {state.updateVersion !== '' && (
          <>
            <span aria-hidden="true">→</span>
            <strong class="new-version">{`새 버전 v${state.updateVersion}`}</strong>
          </>
        )}
      </div>
      {working && <Meter state={state} title={title} />}
      {step !== null && (
        <ol class="steps">
          {STEP_LABELS.map((label, i) => (
            <li
              key={label}
              class={i < step ? 'done' : i === step ? 'current' : undefined}
              aria-current={i === step ? 'step' : undefined}
            >
              <span class="step-mark">{i < step ? '✓' : String(i + 1)}</span>
              <span>{label}</span>
            </li>
          ))}
        </ol>
      )}
      <p class="help">{dialogHelp(phase)}</p>
      {!working && (
        <div class="dialog-actions">
          {phase === 'error' && (
            <button type="button" class="btn primary" onClick={() => run(binding.CheckUpdates)}>
              다시 시도
            </button>
          )}
          <button type="button" class="btn ghost" onClick={() => setDismissed(phase)}>
            {dialogCloseLabel(phase)}
          </button>
        </div>
      )}
    </dialog>
  );
}

function Meter({ state, title }: { state: State; title: string }) {
  const phase = state.updatePhase;
  if (phase === 'downloading') {
    const p = percent(state.updateDownloaded, state.updateTotal);
    return (
      <div class="meter">
        <div class="bar" role="progressbar" aria-label={DOWNLOAD_METER_NAME} aria-valuemin={0} aria-valuemax={100} aria-valuenow={p}>
          <div class="fill" style={{ width: `${p}%` }} />
        </div>
        <div class="meter-labels">
          <span>{megabytes(state.updateDownloaded, state.updateTotal)}</span>
          <strong class="meter-percent">{`${p}%`}</strong>
        </div>
      </div>
    );
  }
  return (
    <div class="meter">
      <div class="bar indeterminate" role="progressbar" aria-label={title} aria-valuemin={0} aria-valuemax={100} />
      <div class="meter-labels">
        <span>{phase === 'restarting' ? '프로그램이 자동으로 다시 열립니다' : '잠시만 기다려 주세요'}</span>
      </div>
    </div>
  );
}
