import { useEffect, useRef, useState } from "preact/hooks";
import { Mark } from "../shared/Mark";
import {
  finishOnboarding,
  ignore,
  openLink,
  relaunch,
  requestMic,
  requestScreen,
  setOpenAtLogin,
  signIn,
  startDragging,
  useSnapshot,
  type Snapshot,
} from "../shared/useSnapshot";
import { activeStep, steps, type Step, type StepAction } from "./model";

export const RELAUNCH_GIVE_UP_MS = 10_000;

export function Onboarding() {
  const snapshot = useSnapshot();
  return <div class="page">{snapshot && <Content s={snapshot} />}</div>;
}

/** Shows the relaunch as under way until the program restarts, the call fails, or 10 s pass. */
function useRelaunch(): [boolean, () => void] {
  const [relaunching, setRelaunching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const start = () => {
    if (timer.current) clearTimeout(timer.current);
    setRelaunching(true);
    // Let the busy button paint before the native side may stall the page.
    requestAnimationFrame(() =>
      setTimeout(() => {
        timer.current = setTimeout(() => setRelaunching(false), RELAUNCH_GIVE_UP_MS);
        relaunch().catch(() => {
          if (timer.current) clearTimeout(timer.current);
          timer.current = null;
          setRelaunching(false);
        });
      }, 0),
    );
  };
  return [relaunching, start];
}

function Content({ s }: { s: Snapshot }) {
  const [relaunching, startRelaunch] = useRelaunch();
  const list = steps(s);
  const active = activeStep(list);
  const allDone = active === -1;
  const run = (action: StepAction) => {
    if (action === "request_mic") ignore(requestMic());
    else if (action === "request_screen") ignore(requestScreen());
    else if (action === "sign_in") ignore(signIn());
    else startRelaunch();
  };
  return (
    <>
      <header
        class="header"
        onMouseDown={(e) => {
          if (e.button === 0) ignore(startDragging());
        }}
      >
        <div class="tile">
          <Mark size={46} />
        </div>
        <h1>Screen recordings for your agent</h1>
        <p class="lead">Record a walkthrough. Hand your coding agent a link it can act on.</p>
      </header>
      <ol class="steps">
        {list.map((step, i) => (
          <StepRow
            key={i}
            n={i + 1}
            step={step}
            active={i === active}
            busy={step.action === "relaunch" && relaunching}
            onAction={() => run(step.action)}
          />
        ))}
      </ol>
      <div class="login-row">
        <div>
          <div class="login-title">Open at login</div>
          <div class="login-note">Zolvik sits in the tray and uses nothing until you record.</div>
        </div>
        <button
          class={`switch${s.openAtLogin ? " on" : ""}`}
          role="switch"
          aria-checked={s.openAtLogin}
          aria-label="Open at login"
          onClick={() => ignore(setOpenAtLogin(!s.openAtLogin))}
        >
          <span class="knob" />
        </button>
      </div>
      <footer class="footer">
        <button class="finish" disabled={!allDone} onClick={() => ignore(finishOnboarding())}>
          {allDone ? (
            <>
              <span class="dot" />
              Done — find me in the tray
            </>
          ) : (
            "Finish the steps above"
          )}
        </button>
        <p class="legal">
          {"By continuing you agree to the "}
          <button class="link" onClick={() => ignore(openLink(`${s.server}/terms`))}>
            Terms
          </button>
          {" and "}
          <button class="link" onClick={() => ignore(openLink(`${s.server}/privacy`))}>
            Privacy Policy
          </button>
          .
        </p>
      </footer>
    </>
  );
}

interface StepProps {
  n: number;
  step: Step;
  active: boolean;
  busy: boolean;
  onAction: () => void;
}

function StepRow({ n, step, active, busy, onAction }: StepProps) {
  const highlighted = active && step.highlightable && !busy && !step.disabled;
  return (
    <li class={`step${active ? " active" : ""}${step.done ? " done" : ""}`}>
      <span class="badge">
        {step.done ? (
          <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
            <path d="M2.5 6.2 5 8.5l4.5-5" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
          </svg>
        ) : (
          n
        )}
      </span>
      <div class="step-text">
        <div class="step-title">{step.title}</div>
        {step.reason && <div class="step-reason">{step.reason}</div>}
        {step.hint && <div class="step-hint">{step.hint}</div>}
      </div>
      {step.done ? (
        <span class="done-label">{step.doneLabel}</span>
      ) : (
        <button class={`action${highlighted ? " primary" : ""}`} disabled={step.disabled || busy} onClick={onAction}>
          {busy && <span class="spinner small-spinner" />}
          {busy ? "Relaunching…" : step.actionText}
        </button>
      )}
    </li>
  );
}
