export const PACING = {
  nearChangeMs: 2000,
  archiveNearMs: 1000,
  archiveCalmMs: 5000,
  liveGapMs: 1000,
  baselineBeforeMs: 1500,
} as const;

export type FrameReason = "baseline" | "post_change" | "deixis";

export interface FrameRequest {
  live: boolean;
  reason: FrameReason;
}

/** Decides per grid whether a frame is to be captured, whether it also goes out live, and why. */
export class FramePacing {
  private lastArchiveAt = -Infinity;
  private lastLiveAt = -Infinity;
  private lastChangeAt = -Infinity;
  private sentBaseline = false;

  step(now: number, change: boolean): FrameRequest | null {
    if (change) this.lastChangeAt = now;
    const near = now - this.lastChangeAt <= PACING.nearChangeMs;
    const archiveDue = now - this.lastArchiveAt >= (near ? PACING.archiveNearMs : PACING.archiveCalmMs);
    const liveDue = !this.sentBaseline || (change && now - this.lastLiveAt >= PACING.liveGapMs);
    if (!archiveDue && !liveDue) return null;
    if (liveDue) this.sentBaseline = true;
    this.lastArchiveAt = now;
    this.lastLiveAt = now;
    const reason: FrameReason = now < PACING.baselineBeforeMs ? "baseline" : liveDue ? "post_change" : "deixis";
    return { live: liveDue, reason };
  }
}
