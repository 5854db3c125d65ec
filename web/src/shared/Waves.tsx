import { useEffect, useRef, useState } from "preact/hooks";
import { listen } from "./host";
import { loopAt, runLoop } from "./motion";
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

/** Six level bars: each runs its own endless wave; the row's amplitude follows speaking. */
export function Waves({ height = 26 }: Props) {
  const [speaking, setSpeaking] = useState(false);
  const detector = useRef(new SpeakingDetector());
  const bars = useRef<(HTMLSpanElement | null)[]>([]);

  useEffect(
    () =>
      runLoop((elapsed) => {
        WAVES.forEach((wave, i) => {
          const bar = bars.current[i];
          const scale = LOW + (HIGH - LOW) * loopAt(elapsed, wave.durationMs, wave.delayMs);
          if (bar) bar.style.transform = `scaleY(${scale.toFixed(3)})`;
        });
      }),
    [],
  );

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
    <span class={`lp-waves${speaking ? " lp-speaking" : ""}`} style={{ height: `${height}px` }} aria-hidden="true">
      {WAVES.map((_, i) => (
        <span key={i} class="lp-bar" ref={(bar) => {
            bars.current[i] = bar;
          }} />
      ))}
    </span>
  );
}
