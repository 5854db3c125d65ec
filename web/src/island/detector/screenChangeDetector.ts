import { BlockDiffer, hasPointingWord, type Signal, type SignalKind } from "./blockDiffer";
import { FramePacing, type FrameReason } from "./framePacing";
import { PointerTracker } from "./pointerTracker";
import type { PointerSample, Region } from "../../shared/protocol";

export const POINTER_BATCH = 5;
export const LARGE_REGION_AREA = 0.4;

/** Where the detector's findings go; each call is fire-and-forget. */
export interface DetectorOutput {
  postSignal(kind: string, tMs: number, tEndMs: number, payload: Record<string, unknown>): void;
  postPointer(samples: PointerSample[]): void;
  captureFrame(atMs: number, live: boolean, reason: FrameReason): void;
  flushed(): void;
}

interface PathPoint {
  t: number;
  x: number;
  y: number;
}

interface Run {
  kind: Exclude<SignalKind, "noisy">;
  startMs: number;
  changedFraction: number;
  region: Region | null;
  ambiguous: boolean;
  path: PathPoint[];
}

const POSTED_KIND: Record<Run["kind"], string> = {
  nav: "nav",
  local: "local_change",
  bounce: "bounce",
  still: "no_change",
};

function isLarge(region: Region | null): boolean {
  return region !== null && region.w * region.h > LARGE_REGION_AREA;
}

function pointOf(signal: Signal): PathPoint | null {
  const region = signal.region;
  if (!region || isLarge(region)) return null;
  const x = region.x + region.w / 2;
  const y = region.y + region.h / 2;
  if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(signal.atMs)) return null;
  return { t: signal.atMs, x, y };
}

function addPoint(path: PathPoint[], point: PathPoint | null): void {
  if (!point) return;
  const last = path[path.length - 1];
  if (last && last.t === point.t && last.x === point.x && last.y === point.y) return;
  path.push(point);
}

/**
 * Watches the luma grids of a recording, merges what it sees into runs of one kind, follows the
 * pointer and paces frame captures.
 */
export class ScreenChangeDetector {
  private differ = new BlockDiffer();
  private tracker = new PointerTracker();
  private pacing = new FramePacing();
  private run: Run | null = null;
  private lastSignalAt = 0;
  private pointerBuffer: PointerSample[] = [];

  constructor(private readonly output: DetectorOutput) {}

  reset(): void {
    this.differ = new BlockDiffer();
    this.tracker = new PointerTracker();
    this.pacing = new FramePacing();
    this.run = null;
    this.lastSignalAt = 0;
    this.pointerBuffer = [];
  }

  sample(grid: Uint8Array, atMs: number): void {
    const signals = this.differ.sample(grid, atMs);
    for (const signal of signals) this.handleSignal(signal);

    const bigChange = signals.some((s) => s.kind === "nav" || s.kind === "bounce" || isLarge(s.region));
    const pointer = this.tracker.step(grid, atMs, bigChange);
    if (pointer) {
      this.pointerBuffer.push(pointer);
      if (this.pointerBuffer.length >= POINTER_BATCH) this.postPointerBuffer();
    }

    const change = signals.some((s) => s.kind === "nav" || s.kind === "local" || s.kind === "bounce");
    const frame = this.pacing.step(atMs, change);
    if (frame) this.output.captureFrame(atMs, frame.live, frame.reason);
  }

  noteTranscript(text: string, atMs: number): void {
    if (hasPointingWord(text)) this.differ.notePointingWord(atMs);
  }

  /** Posts what is held, then acknowledges without waiting for those posts. */
  flush(): void {
    this.endRun(this.lastSignalAt);
    if (this.pointerBuffer.length > 0) this.postPointerBuffer();
    this.output.flushed();
  }

  private handleSignal(signal: Signal): void {
    this.lastSignalAt = signal.atMs;
    if (signal.kind === "noisy") {
      this.endRun(signal.atMs);
      this.output.postSignal("noisy", signal.atMs, signal.atMs, { changedFraction: signal.changedFraction });
      return;
    }
    const run = this.run;
    const joins =
      run !== null && run.kind === signal.kind && (signal.kind !== "still" || run.startMs === signal.startedAtMs);
    if (joins) {
      if (run.kind === "local" || run.kind === "bounce") addPoint(run.path, pointOf(signal));
      return;
    }
    this.endRun(signal.atMs);
    const path: PathPoint[] = [];
    if (signal.kind === "local" || signal.kind === "bounce") addPoint(path, pointOf(signal));
    this.run = {
      kind: signal.kind,
      startMs: signal.startedAtMs ?? signal.atMs,
      changedFraction: signal.changedFraction,
      region: signal.region,
      ambiguous: signal.ambiguous === true,
      path,
    };
  }

  private endRun(atMs: number): void {
    const run = this.run;
    if (!run) return;
    this.run = null;
    const payload: Record<string, unknown> = { changedFraction: run.changedFraction, region: run.region };
    if (run.kind === "local" && run.ambiguous) payload.ambiguous = true;
    if ((run.kind === "local" || run.kind === "bounce") && run.path.length > 0) payload.path = run.path;
    this.output.postSignal(POSTED_KIND[run.kind], run.startMs, Math.max(run.startMs, atMs), payload);
  }

  private postPointerBuffer(): void {
    const samples = this.pointerBuffer;
    this.pointerBuffer = [];
    this.output.postPointer(samples);
  }
}
