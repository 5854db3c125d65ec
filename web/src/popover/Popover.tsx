import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Mark } from "../shared/Mark";
import { Waves } from "../shared/Waves";
import {
  appVersion,
  cancelCountdown,
  copyUrl,
  formatClock,
  ignore,
  openLink,
  openScreenSettings,
  openZolvik,
  popoverMenuOpen,
  popupMenu,
  quit,
  relaunch,
  resizePopover,
  selectMic,
  setHotkey,
  setMicPreview,
  signIn,
  signOut,
  startRecording,
  stopRecording,
  useClock,
  useSnapshot,
  type MenuItem,
  type Snapshot,
} from "../shared/useSnapshot";
import { SYSTEM_DEFAULT, busy, mainKind, menuAnchor, menuItems, menuKey, micOptions, ready, setupHint, signInNeeded, startConsent } from "./model";

export function Popover() {
  const snapshot = useSnapshot();
  const root = useRef<HTMLDivElement>(null);
  useHeightReport(root);
  return (
    <div class="frame" ref={root}>
      <div class="card">{snapshot && <Card s={snapshot} />}</div>
    </div>
  );
}

/** Tells the window the card's height (with the space around it) whenever it changes. */
function useHeightReport(root: { current: HTMLElement | null }) {
  useLayoutEffect(() => {
    const element = root.current;
    if (!element) return;
    let last = -1;
    const report = () => {
      const height = Math.ceil(element.getBoundingClientRect().height);
      if (height === last) return;
      last = height;
      ignore(resizePopover(height));
    };
    report();
    const observer = new ResizeObserver(report);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
}

/** Keeps the microphone preview on exactly while the card is visible and focused. */
function useMicPreview(active: boolean) {
  useEffect(() => {
    if (!active) return;
    const update = () => ignore(setMicPreview(document.visibilityState === "visible" && document.hasFocus()));
    update();
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
      ignore(setMicPreview(false));
    };
  }, [active]);
}

function Card({ s }: { s: Snapshot }) {
  const isBusy = busy(s);
  const isReady = ready(s);
  useMicPreview(isReady);
  return (
    <>
      <Header s={s} />
      {s.update && (
        <div class="update">
          <button class="update-button" onClick={() => ignore(relaunch())}>
            <span class="dot green-dot" />
            {`Restart to update to v${s.update.version}`}
          </button>
          {isBusy && <div class="hint">This stops and saves your recording first.</div>}
        </div>
      )}
      {!isBusy && isReady && <MicRow s={s} />}
      {!isBusy && !signInNeeded(s) && <ShortcutRow s={s} />}
      <div class="main enter" key={s.phase}>
        <Main s={s} />
      </div>
      {s.zolvikId !== null && s.phase === "idle" && (
        <div class="last">
          <span class="last-label">Last zolvik</span>
          <button class="small" onClick={() => ignore(copyUrl())}>
            {s.copied ? "Copied" : "Copy link"}
          </button>
          <button class="small" onClick={() => ignore(openZolvik())}>
            Open
          </button>
        </div>
      )}
    </>
  );
}

function Header({ s }: { s: Snapshot }) {
  const [version, setVersion] = useState<string | null>(null);
  const menu = useRef<{ key: string; items: MenuItem[] } | null>(null);

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && typeof v === "string" && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
      menu.current = null;
    };
  }, []);

  const openMenu = async (event: MouseEvent) => {
    const at = menuAnchor((event.currentTarget as HTMLElement).getBoundingClientRect());
    const key = menuKey(s, version);
    if (menu.current?.key !== key) menu.current = { key, items: menuItems(s, version) };
    ignore(popoverMenuOpen(true));
    let chosen: string | null = null;
    try {
      chosen = await popupMenu(menu.current.items, at);
    } catch {
      chosen = null;
    }
    if (chosen === "sign-out") ignore(signOut());
    if (chosen === "quit") ignore(quit());
    ignore(popoverMenuOpen(false));
  };

  return (
    <div class="header">
      <div class="brand">
        <Mark size={16} />
        <span class="brand-name">Zolvik</span>
      </div>
      <button class="more" title="More" aria-label="More" onClick={openMenu}>
        <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
          <circle cx="3" cy="7" r="1.3" fill="currentColor" />
          <circle cx="7" cy="7" r="1.3" fill="currentColor" />
          <circle cx="11" cy="7" r="1.3" fill="currentColor" />
        </svg>
      </button>
    </div>
  );
}

function MicRow({ s }: { s: Snapshot }) {
  const options = micOptions(s);
  return (
    <div class="mic-row">
      <div class="caps">Microphone</div>
      <div class="mic-line">
        <div class="select-wrap">
          <svg class="mic-icon" width="12" height="14" viewBox="0 0 12 14" aria-hidden="true">
            <rect x="3.5" y="0.8" width="5" height="8" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.4" />
            <path d="M1.2 6.5a4.8 4.8 0 0 0 9.6 0M6 11.3v2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" />
          </svg>
          <select
            aria-label="Microphone"
            value={s.mic ?? SYSTEM_DEFAULT}
            onChange={(e) => {
              const value = (e.currentTarget as HTMLSelectElement).value;
              ignore(selectMic(value === SYSTEM_DEFAULT ? null : value));
            }}
          >
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.text}
              </option>
            ))}
          </select>
          <svg class="select-chevron" width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M2 3.8 5 6.8l3-3" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" />
          </svg>
        </div>
        {s.micPermission === "granted" && <Waves height={18} />}
      </div>
    </div>
  );
}

function ShortcutRow({ s }: { s: Snapshot }) {
  const { enabled, label, error } = s.hotkey;
  const taken = enabled && error !== null;
  return (
    <div class="shortcut">
      <div class="shortcut-line">
        <span class="shortcut-text">Start and stop</span>
        <kbd class={`keycap${taken ? " taken" : ""}`}>{label}</kbd>
        <button
          class={`switch${enabled ? " on" : ""}`}
          role="switch"
          aria-checked={enabled}
          aria-label={`Start and stop with ${label}`}
          onClick={() => ignore(setHotkey(!enabled))}
        >
          <span class="knob" />
        </button>
      </div>
      {taken && (
        <div class="shortcut-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

function Consent({ s, verb }: { s: Snapshot; verb: string }) {
  return (
    <p class="consent">
      {`By ${verb} you agree to the `}
      <button class="link" onClick={() => ignore(openLink(`${s.server}/terms`))}>
        Terms
      </button>
      {" and "}
      <button class="link" onClick={() => ignore(openLink(`${s.server}/privacy`))}>
        Privacy Policy
      </button>
      .
    </p>
  );
}

function Main({ s }: { s: Snapshot }) {
  const now = useClock(s.phase === "recording");
  switch (mainKind(s)) {
    case "sign-in":
      return (
        <>
          <button class="big google" disabled={s.signingIn} onClick={() => ignore(signIn())}>
            {s.signingIn ? (
              <>
                <span class="spinner" />
                <span>Finish signing in in your browser</span>
              </>
            ) : (
              <>
                <GoogleMark />
                <span>Sign in with Google</span>
              </>
            )}
          </button>
          <Consent s={s} verb="continuing" />
        </>
      );
    case "setup":
      return (
        <>
          <button class="big" onClick={() => ignore(openScreenSettings())}>
            <span class="dot amber-dot" />
            <span>Finish setup</span>
          </button>
          <p class="hint">{setupHint(s)}</p>
        </>
      );
    case "countdown":
      return (
        <>
          <button class="big" onClick={() => ignore(cancelCountdown())}>
            <span class="count">{s.countdown ?? 3}</span>
            <span>Cancel</span>
          </button>
          <p class="hint">Recording your whole screen and your voice.</p>
        </>
      );
    case "stop":
      return (
        <>
          <button class="big" onClick={() => ignore(stopRecording())}>
            <span class="square" />
            <span>Stop</span>
            <span class="elapsed">{s.startedAt === null ? "0:00" : formatClock(now - s.startedAt)}</span>
          </button>
          <p class="hint">Stopping opens it in your browser.</p>
        </>
      );
    case "saving":
      return (
        <>
          <button class="big" disabled>
            <span class="spinner" />
            <span>Saving the recording</span>
          </button>
          <p class="hint">{" "}</p>
        </>
      );
    case "start":
      return (
        <>
          <button class="big rec" onClick={() => ignore(startRecording())}>
            <span class="dot white-dot" />
            <span>Start zolviking</span>
          </button>
          <p class="hint one-line">Record a walkthrough. Your agent gets the link.</p>
          {startConsent(s) && <Consent s={s} verb="recording" />}
        </>
      );
  }
}

function GoogleMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#FFC107" d="M43.6 20.5H42V20H24v8h11.3C33.7 32.7 29.2 36 24 36c-6.6 0-12-5.4-12-12s5.4-12 12-12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 13 4 4 13 4 24s9 20 20 20 20-9 20-20c0-1.3-.1-2.4-.4-3.5z" />
      <path fill="#FF3D00" d="m6.3 14.7 6.6 4.8C14.7 15.1 19 12 24 12c3.1 0 5.8 1.2 7.9 3.1l5.7-5.7C34 6.1 29.3 4 24 4 16.3 4 9.7 8.3 6.3 14.7z" />
      <path fill="#4CAF50" d="M24 44c5.2 0 9.9-2 13.4-5.2l-6.2-5.2C29.2 35.1 26.7 36 24 36c-5.2 0-9.6-3.3-11.3-8l-6.5 5C9.5 39.6 16.2 44 24 44z" />
      <path fill="#1976D2" d="M43.6 20.5H42V20H24v8h11.3c-.8 2.2-2.2 4.2-4.1 5.6l6.2 5.2C37 39.2 44 34 44 24c0-1.3-.1-2.4-.4-3.5z" />
    </svg>
  );
}
