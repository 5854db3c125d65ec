import { useEffect, useRef, useState } from "preact/hooks";
import { listen } from "./host";
import { loopAt } from "./motion";
import { loopOrHandOver, nativeMotion, place, Transition } from "./nativeMotion";
import { SpeakingDetector } from "./speaking";
import "./Waves.css";

interface Props {
  /** Row height in px; the popover's microphone row uses a shorter one. */
  height?: number;
}

/** Each bar's wave: its length and how far into it the bar starts (a negative delay), in ms. */
const WAVES: readonly { durationMs: number; delayMs: number }[] = [
  { durationMs: 1000, delayMs: -100 },
  { durationMs: 900, delayMs: -500 },
  { durationMs: 1150, delayMs: -250 },
  { durationMs: 820, delayMs: -700 },
  { durationMs: 1080, delayMs: -400 },
  { durationMs: 950, delayMs: -600 },
];
/** A bar's height at the bottom and at the top of its wave, as a fraction of the row. */
const LOW = 0.28;
const HIGH = 1;
/** The row's amplitude while speaking and while quiet, and its transition (the stylesheet gives the same). */
const SPEAKING_ROW = 1;
const QUIET_ROW = 0.4;
const ROW_TRANSITION_MS = 420;
const ROW_EASING: [number, number, number, number] = [0.33, 1, 0.68, 1];
/** The bars' gradient, top to bottom (the stylesheet gives the same). */
const BAR_TOP = "#ff8a80";
const BAR_BOTTOM = "#ff3b30";
const BAR_RADIUS = 1.75;

/** Six level bars: each runs its own endless wave; the row's amplitude follows speaking. */
export function Waves({ height = 26 }: Props) {
  const [speaking, setSpeaking] = useState(false);
  const detector = useRef(new SpeakingDetector());
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const row = useRef<HTMLSpanElement | null>(null);
  const amplitude = useRef(new Transition(QUIET_ROW, ROW_TRANSITION_MS, ROW_EASING));

  useEffect(
    () =>
      loopOrHandOver(
        row.current,
        (elapsed) =>
          WAVES.forEach((wave, i) => {
            const bar = bars.current[i];
            const scale = LOW + (HIGH - LOW) * loopAt(elapsed, wave.durationMs, wave.delayMs);
            if (bar) bar.style.transform = `scaleY(${scale.toFixed(3)})`;
          }),
        (began) => (now, box) =>
          WAVES.flatMap((wave, i) => {
            const bar = bars.current[i];
            if (!bar) return [];
            return [
              {
                ...place(box(bar)),
                radius: BAR_RADIUS,
                top: BAR_TOP,
                bottom: BAR_BOTTOM,
                loop: {
                  durationMs: wave.durationMs,
                  delayMs: wave.delayMs,
                  elapsedMs: Math.max(0, now - began),
                  scaleX: [1, 1],
                  scaleY: [LOW, HIGH],
                  opacity: [1, 1],
                },
                amplitude: amplitude.current.shape(now),
              },
            ];
          }),
      ),
    [],
  );

  useEffect(() => {
    if (amplitude.current.set(speaking ? SPEAKING_ROW : QUIET_ROW, performance.now())) nativeMotion.sync();
  }, [speaking]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen("zolvik://level", (level) => {
      if (typeof level !== "number") return;
      // Only a flip re-renders; the movement itself is the bars' loop.
      setSpeaking(detector.current.level(level, performance.now()));
    }).then((end) => (live ? (stop = end) : end()), () => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  return (
    <span ref={row} class={`lp-waves${speaking ? " lp-speaking" : ""}`} style={{ height: `${height}px` }} aria-hidden="true">
      {WAVES.map((_, i) => (
        <span key={i} class="lp-bar" ref={(bar) => {
            bars.current[i] = bar;
          }} />
      ))}
    </span>
  );
}
