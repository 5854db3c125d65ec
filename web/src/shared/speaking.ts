export const LEVEL = {
  initialFloor: 0.4,
  loudMinimum: 0.2,
  loudOverFloor: 1.4,
  fallWeight: 0.15,
  riseWeight: 0.02,
  speakingHoldMs: 450,
} as const;

/**
 * Tells speech from the room's noise: a level counts as loud only above the larger of a fixed minimum
 * and a multiple of a slowly adapting noise floor, and speaking lasts a short hold after the last
 * loud level so the bars do not flicker between words.
 */
export class SpeakingDetector {
  floor: number = LEVEL.initialFloor;
  private lastLoudAt: number | null = null;

  /** Takes one level (0 to 1) at a monotonic time in ms; answers whether the person is speaking. */
  level(level: number, nowMs: number): boolean {
    const loud = level > Math.max(LEVEL.loudMinimum, LEVEL.loudOverFloor * this.floor);
    if (level < this.floor) this.floor += LEVEL.fallWeight * (level - this.floor);
    else if (!loud) this.floor += LEVEL.riseWeight * (level - this.floor);
    if (loud) this.lastLoudAt = nowMs;
    return this.lastLoudAt !== null && nowMs - this.lastLoudAt < LEVEL.speakingHoldMs;
  }
}
