// The shared page module: every page imports its bridge, hooks and formatter from here.
import { useEffect, useState } from "preact/hooks";
import { CLOCK_TICK_MS } from "./clock";
import type { Snapshot } from "./protocol";
import { watchSnapshot } from "./snapshotFeed";
import "./shared.css";

export { formatClock } from "./clock";
export * from "./commands";
export { appVersion, listen, popupMenu, startDragging } from "./host";
export type * from "./protocol";

/** The latest snapshot, or null until the first one arrives. */
export function useSnapshot(): Snapshot | null {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  useEffect(() => watchSnapshot(setSnapshot), []);
  return snapshot;
}

/** Wall-clock milliseconds, refreshed every 250 ms while active and frozen otherwise. */
export function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}
