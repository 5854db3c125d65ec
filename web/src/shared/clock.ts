/** Minutes and seconds ("m:ss") of a duration in milliseconds; negative durations read 0:00. */
export function formatClock(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${minutes}:${rest < 10 ? "0" : ""}${rest}`;
}

export const CLOCK_TICK_MS = 250;
