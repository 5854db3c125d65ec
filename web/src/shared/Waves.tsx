import { useEffect, useRef, useState } from "preact/hooks";
import { listen } from "./host";
import { SpeakingDetector } from "./speaking";
import "./Waves.css";

interface Props {
  /** Row height in px; the popover's microphone row uses a shorter one. */
  height?: number;
}

const BARS = 6;

/** Six level bars: each runs its own endless wave; the row's amplitude follows speaking. */
export function Waves({ height = 26 }: Props) {
  const [speaking, setSpeaking] = useState(false);
  const detector = useRef(new SpeakingDetector());

  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen("zolvik://level", (level) => {
      if (typeof level !== "number") return;
      // Only a flip re-renders; the movement itself is a CSS animation.
      setSpeaking(detector.current.level(level, performance.now()));
    }).then((end) => (live ? (stop = end) : end()), () => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  return (
    <span class={`lp-waves${speaking ? " lp-speaking" : ""}`} style={{ height: `${height}px` }} aria-hidden="true">
      {Array.from({ length: BARS }, (_, i) => (
        <span key={i} class={`lp-bar lp-bar-${i + 1}`} />
      ))}
    </span>
  );
}
