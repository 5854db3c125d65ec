import { formatClock } from "../shared/clock";

export const LATE_BEFORE_CAP_MS = 60_000;

/** The recording timer: elapsed time, or the time left once the cap is a minute away. */
export function timerText(now: number, startedAt: number | null, capMs: number): { text: string; late: boolean } {
  const elapsed = startedAt === null ? 0 : now - startedAt;
  const left = capMs - elapsed;
  if (left <= LATE_BEFORE_CAP_MS) return { text: `${formatClock(left)} left`, late: true };
  return { text: formatClock(elapsed), late: false };
}
