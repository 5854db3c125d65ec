import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Waves } from "../shared/Waves";
import { loopAt } from "../shared/motion";
import { loopOrHandOver, place } from "../shared/nativeMotion";
import { Chevron, Close } from "../shared/icons";
import {
  cancelCountdown,
  confirmRecording,
  dismiss,
  ignore,
  listen,
  resizeIsland,
  stopRecording,
  useClock,
  useSnapshot,
  type Snapshot,
} from "../shared/useSnapshot";
import { PanelSizer, panelSize, pillWidth } from "./panelSize";
import { Ticker } from "./ticker";
import { timerText } from "./timer";
import { useDetector } from "./useDetector";

function shows(s: Snapshot | null): s is Snapshot {
  if (!s) return false;
  if (s.phase === "finishing") return false;
  return !(s.phase === "idle" && !s.notice);
}

/** The strip under the bar: the notice, or the brief of the request that asked for this recording. */
function stripOf(s: Snapshot): { kind: "notice" | "brief"; text: string } | null {
  if (s.phase === "idle") return null;
  if (s.notice) return { kind: "notice", text: s.notice };
  const asked = s.phase === "asking" || s.phase === "countdown" || s.phase === "starting" || s.phase === "recording";
  if (asked && s.request && s.request.brief) return { kind: "brief", text: s.request.brief };
  return null;
}

export function Island() {
  const snapshot = useSnapshot();
  useDetector(snapshot?.phase === "recording" || snapshot?.phase === "finishing");
  return shows(snapshot) ? <Pill s={snapshot} /> : null;
}

/** Watches an element's size; answers a stable ref callback and the latest measure. */
function useMeasure(read: (element: HTMLElement) => number): [(element: HTMLElement | null) => void, number | null] {
  const [value, setValue] = useState<number | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const ref = useRef((element: HTMLElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!element) return;
    setValue(read(element));
    observer.current = new ResizeObserver(() => setValue(read(element)));
    observer.current.observe(element);
  });
  useEffect(() => () => observer.current?.disconnect(), []);
  return [ref.current, value];
}

const measureWidth = (element: HTMLElement) => Math.ceil(element.getBoundingClientRect().width);
const measureHeight = (element: HTMLElement) => Math.ceil(element.getBoundingClientRect().height);

function Pill({ s }: { s: Snapshot }) {
  const recording = s.phase === "recording";
  const [drawerWanted, setDrawerWanted] = useState(false);
  const drawerOpen = recording && drawerWanted;
  useEffect(() => {
    if (!recording) setDrawerWanted(false);
  }, [recording]);

  const [rowRef, rowWidth] = useMeasure(measureWidth);
  const [drawerRef, drawerHeight] = useMeasure(measureHeight);
  const strip = stripOf(s);
  const sizer = useRef<PanelSizer | null>(null);
  if (!sizer.current) sizer.current = new PanelSizer((size) => ignore(resizeIsland(size.width, size.height)));
  useEffect(() => () => sizer.current!.stop(), []);

  const layout = { rowWidth: rowWidth ?? 0, drawerOpen, drawerHeight: drawerHeight ?? 0, strip: strip !== null };
  useLayoutEffect(() => {
    if (rowWidth === null) return;
    sizer.current!.target(panelSize(layout));
  }, [rowWidth, drawerOpen, drawerHeight, strip !== null]);

  const glow = s.phase === "idle" || s.phase === "failed" ? "amber" : "red";
  return (
    <div
      class={`pill glow-${glow}`}
      data-phase={s.phase}
      style={rowWidth === null ? undefined : { width: `${pillWidth(layout)}px` }}
    >
      {recording && (
        <div class={`drawer${drawerOpen ? " open" : ""}`} style={{ height: drawerOpen ? `${drawerHeight ?? 0}px` : "0px" }}>
          <div class="drawer-body" ref={drawerRef}>
            <TickerLine />
            <Notes s={s} />
          </div>
        </div>
      )}
      <div class="bar">
        <div class={`row enter row-${s.phase}`} key={s.phase} ref={rowRef}>
          <Row s={s} drawerOpen={drawerOpen} toggleDrawer={() => setDrawerWanted(!drawerOpen)} />
        </div>
      </div>
      {strip && (
        <div class={`strip strip-${strip.kind}`}>
          {strip.kind === "brief" && <span class="caps">Asked</span>}
          <span class="strip-text">{strip.text}</span>
        </div>
      )}
    </div>
  );
}

interface RowProps {
  s: Snapshot;
  drawerOpen: boolean;
  toggleDrawer: () => void;
}

const CloseButton = () => (
  <button class="close" aria-label="Dismiss" onClick={() => ignore(dismiss())}>
    <Close />
  </button>
);

function Row({ s, drawerOpen, toggleDrawer }: RowProps) {
  switch (s.phase) {
    case "idle":
      return (
        <>
          <span class="dot amber-dot" />
          <span class="message notice-text">{s.notice}</span>
          <CloseButton />
        </>
      );
    case "asking": {
      const showKey = s.hotkey.enabled && s.hotkey.error === null;
      return (
        <>
          <span class="label">Record your screen?</span>
          <span class="divider" />
          <button class="pill-button record" onClick={() => ignore(confirmRecording())}>
            Record
            {showKey && <kbd class="keycap">{s.hotkey.label}</kbd>}
          </button>
          <button class="close" aria-label="Dismiss" onClick={() => ignore(cancelCountdown())}>
            <Close />
          </button>
        </>
      );
    }
    case "countdown": {
      const n = s.countdown ?? 3;
      return (
        <>
          <span class="label">Recording your screen in</span>
          <span class="count" key={n}>
            {n}
          </span>
          <span class="divider" />
          <button class="pill-button" onClick={() => ignore(cancelCountdown())}>
            Cancel
          </button>
        </>
      );
    }
    case "starting":
      return (
        <>
          <span class="spinner" />
          <span class="label shimmer">Starting</span>
        </>
      );
    case "recording":
      return <RecordingRow s={s} drawerOpen={drawerOpen} toggleDrawer={toggleDrawer} />;
    case "failed": {
      const text = s.error ?? "Something went wrong";
      return (
        <>
          <span class="dot amber-dot" />
          <span class="message error-text" title={text}>
            {text}
          </span>
          <CloseButton />
        </>
      );
    }
    default:
      return null;
  }
}

/** The pulse of the recording dot: its length, and how far it fades and shrinks at its middle. */
const PULSE_MS = 1600;
const PULSE_OPACITY = 0.35;
const PULSE_SCALE = 0.85;
/** The dot's colour, the rec colour of the shared palette. */
const REC = "#ff3b30";

function RecDot() {
  const dot = useRef<HTMLSpanElement | null>(null);
  useEffect(
    () =>
      loopOrHandOver(
        dot.current,
        (elapsed) => {
          const depth = loopAt(elapsed, PULSE_MS);
          if (!dot.current) return;
          dot.current.style.opacity = (1 - (1 - PULSE_OPACITY) * depth).toFixed(3);
          dot.current.style.transform = `scale(${(1 - (1 - PULSE_SCALE) * depth).toFixed(3)})`;
        },
        (began) => (now, box) => {
          if (!dot.current) return [];
          const at = place(box(dot.current));
          return [
            {
              ...at,
              radius: at.width / 2,
              top: REC,
              bottom: REC,
              loop: {
                durationMs: PULSE_MS,
                delayMs: 0,
                elapsedMs: Math.max(0, now - began),
                scaleX: [1, PULSE_SCALE],
                scaleY: [1, PULSE_SCALE],
                opacity: [1, PULSE_OPACITY],
              },
              amplitude: null,
            },
          ];
        },
      ),
    [],
  );
  return <span class="rec-dot" ref={dot} />;
}

function RecordingRow({ s, drawerOpen, toggleDrawer }: RowProps) {
  const now = useClock(true);
  const timer = timerText(now, s.startedAt, s.capMs);
  const n = s.liveNotes.length;
  const toggleName = drawerOpen ? "Hide the transcript and notes" : "Show the transcript and notes";
  return (
    <>
      <RecDot />
      <span class={`timer${timer.late ? " late" : ""}`}>{timer.text}</span>
      <Waves />
      <span class="divider" />
      <button
        class={`notes-toggle${n === 0 ? " round" : ""}${drawerOpen ? " open" : ""}`}
        aria-label={toggleName}
        title={toggleName}
        aria-expanded={drawerOpen}
        onClick={toggleDrawer}
      >
        {n > 0 && <span>{n === 1 ? "1 note" : `${n} notes`}</span>}
        <Chevron />
      </button>
      <button class="stop" aria-label="Stop recording" title="Stop recording" onClick={() => ignore(stopRecording())}>
        <span class="stop-square" />
      </button>
    </>
  );
}

/** The live transcript, kept only while this recording's drawer exists. */
function TickerLine() {
  const [line, setLine] = useState("");
  useEffect(() => {
    const ticker = new Ticker();
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (stop: Promise<() => void>) => stop.then((end) => (live ? stops.push(end) : end()), () => {});
    keep(listen("zolvik://transcript", (piece) => typeof piece?.text === "string" && setLine(ticker.finalText(piece.text))));
    keep(listen("zolvik://partial", (text) => typeof text === "string" && setLine(ticker.partialText(text))));
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, []);
  return line ? <div class="ticker"><span>{line}</span></div> : <div class="ticker empty">Listening…</div>;
}

function Notes({ s }: { s: Snapshot }) {
  if (s.liveNotes.length === 0) return <div class="no-notes">No notes yet</div>;
  return (
    <ul class="notes">
      {[...s.liveNotes].reverse().map((note) => (
        <li key={note.id} class="note" title={note.title}>
          <span class="bullet" />
          <span class="note-title">{note.title}</span>
        </li>
      ))}
    </ul>
  );
}
