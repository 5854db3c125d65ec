import { GRID_CELLS, GRID_HEIGHT, GRID_WIDTH } from "./grid";
import type { Region } from "../../shared/protocol";

export const BLOCK_SIZE = 20;
export const BLOCKS_ACROSS = GRID_WIDTH / BLOCK_SIZE;
export const BLOCKS_DOWN = GRID_HEIGHT / BLOCK_SIZE;
export const BLOCK_COUNT = BLOCKS_ACROSS * BLOCKS_DOWN;

export const DIFFER = {
  thresholdNormal: 12,
  thresholdNoisy: 24,
  bigChangeBlocks: 20,
  ambiguousAboveBlocks: 6,
  settleMs: 400,
  quietSamplesBeforeStill: 10,
  stillAfterChangeMs: 400,
  pointingWordMs: 5000,
  noiseWindowMs: 10000,
  noiseMinSamples: 25,
  noisyOnAbove: 0.6,
  noisyOffBelow: 0.3,
} as const;

export type SignalKind = "nav" | "local" | "bounce" | "still" | "noisy";

export interface Signal {
  atMs: number;
  kind: SignalKind;
  changedFraction: number;
  region: Region | null;
  ambiguous?: boolean;
  startedAtMs?: number;
}

export interface Summary {
  blocks: number;
  fraction: number;
  region: Region | null;
}

/**
 * Mean absolute difference per 20 x 20 block between two grids. A grid of the wrong length is still
 * compared cell by cell, its missing cells reading as 0.
 */
export function blockDifferences(a: Uint8Array, b: Uint8Array, out = new Float32Array(BLOCK_COUNT)): Float32Array {
  out.fill(0);
  const whole = a.length >= GRID_CELLS && b.length >= GRID_CELLS;
  for (let r = 0; r < GRID_HEIGHT; r++) {
    const blockRow = ((r / BLOCK_SIZE) | 0) * BLOCKS_ACROSS;
    const rowStart = r * GRID_WIDTH;
    for (let bc = 0; bc < BLOCKS_ACROSS; bc++) {
      let sum = 0;
      const start = rowStart + bc * BLOCK_SIZE;
      const end = start + BLOCK_SIZE;
      if (whole) {
        for (let i = start; i < end; i++) {
          const d = a[i] - b[i];
          sum += d < 0 ? -d : d;
        }
      } else {
        for (let i = start; i < end; i++) sum += Math.abs((a[i] ?? 0) - (b[i] ?? 0));
      }
      out[blockRow + bc] += sum;
    }
  }
  const cells = BLOCK_SIZE * BLOCK_SIZE;
  for (let i = 0; i < BLOCK_COUNT; i++) out[i] /= cells;
  return out;
}

/** Which blocks differ by strictly more than the threshold, and their bounding box in frame fractions. */
export function summarise(differences: Float32Array, threshold: number): Summary {
  let blocks = 0;
  let left = BLOCKS_ACROSS;
  let right = -1;
  let top = BLOCKS_DOWN;
  let bottom = -1;
  for (let i = 0; i < BLOCK_COUNT; i++) {
    if (!(differences[i] > threshold)) continue;
    blocks++;
    const column = i % BLOCKS_ACROSS;
    const row = (i / BLOCKS_ACROSS) | 0;
    if (column < left) left = column;
    if (column > right) right = column;
    if (row < top) top = row;
    if (row > bottom) bottom = row;
  }
  const region =
    blocks === 0
      ? null
      : {
          x: left / BLOCKS_ACROSS,
          y: top / BLOCKS_DOWN,
          w: (right - left + 1) / BLOCKS_ACROSS,
          h: (bottom - top + 1) / BLOCKS_DOWN,
        };
  return { blocks, fraction: blocks / BLOCK_COUNT, region };
}

interface Reference {
  grid: Uint8Array;
  atMs: number;
  region: Region | null;
}

/** Classifies how the screen changed from one grid to the next. */
export class BlockDiffer {
  private previous: Uint8Array | null = null;
  private reference: Reference | null = null;
  private stillSamples = 0;
  private stillSince = 0;
  private lastChangeAtMs: number | null = null;
  private lastDeixisAtMs: number | null = null;
  private window: { atMs: number; changed: boolean }[] = [];
  private windowChanged = 0;
  private readonly differences = new Float32Array(BLOCK_COUNT);
  private readonly referenceDifferences = new Float32Array(BLOCK_COUNT);
  noisy = false;

  notePointingWord(atMs: number): void {
    this.lastDeixisAtMs = atMs;
  }

  sample(grid: Uint8Array, now: number): Signal[] {
    const previous = this.previous;
    this.previous = grid;
    if (!previous) return [];
    const differences = blockDifferences(grid, previous, this.differences);
    const normal = summarise(differences, DIFFER.thresholdNormal);
    const decisionThreshold = this.noisy ? DIFFER.thresholdNoisy : DIFFER.thresholdNormal;
    const decision = summarise(differences, decisionThreshold);
    const signals: Signal[] = [];

    this.updateNoise(now, normal.blocks > 0, decision, signals);

    const reference = this.reference;
    if (reference) {
      const backDifferences = blockDifferences(grid, reference.grid, this.referenceDifferences);
      const back = summarise(backDifferences, decisionThreshold).blocks < DIFFER.bigChangeBlocks;
      if (!back && now - reference.atMs < DIFFER.settleMs) {
        this.stillSamples = 0;
        return signals;
      }
      this.reference = null;
      this.noteChange(now);
      if (!this.noisy) {
        signals.push({
          atMs: reference.atMs,
          kind: back ? "bounce" : "nav",
          changedFraction: decision.fraction,
          region: reference.region,
        });
      }
      return signals;
    }

    if (decision.blocks >= DIFFER.bigChangeBlocks) {
      // The picture from before the change is what a bounce must return to.
      this.reference = { grid: previous, atMs: now, region: decision.region };
      this.stillSamples = 0;
      return signals;
    }
    if (decision.blocks > 0) {
      this.noteChange(now);
      const signal: Signal = { atMs: now, kind: "local", changedFraction: decision.fraction, region: decision.region };
      signal.ambiguous = decision.blocks > DIFFER.ambiguousAboveBlocks;
      signals.push(signal);
      return signals;
    }
    if (normal.blocks > 0) {
      // Only reachable in noisy mode: too small to count as a change, too large to count as quiet.
      this.stillSamples = 0;
      return signals;
    }

    if (this.stillSamples === 0) this.stillSince = now;
    this.stillSamples++;
    if (this.stillSamples >= DIFFER.quietSamplesBeforeStill && this.stillnessInteresting(now)) {
      signals.push({ atMs: now, kind: "still", changedFraction: 0, region: null, startedAtMs: this.stillSince });
    }
    return signals;
  }

  private updateNoise(now: number, changed: boolean, decision: Summary, signals: Signal[]): void {
    this.window.push({ atMs: now, changed });
    if (changed) this.windowChanged++;
    while (this.window.length > 0 && now - this.window[0].atMs > DIFFER.noiseWindowMs) {
      if (this.window.shift()!.changed) this.windowChanged--;
    }
    const share = this.window.length >= DIFFER.noiseMinSamples ? this.windowChanged / this.window.length : 0;
    if (!this.noisy && share > DIFFER.noisyOnAbove) {
      this.noisy = true;
      signals.push({ atMs: now, kind: "noisy", changedFraction: decision.fraction, region: decision.region });
    } else if (this.noisy && share < DIFFER.noisyOffBelow) {
      this.noisy = false;
    }
  }

  private noteChange(atMs: number): void {
    this.lastChangeAtMs = atMs;
    this.stillSamples = 0;
  }

  private stillnessInteresting(now: number): boolean {
    const afterChange = this.lastChangeAtMs !== null && this.stillSince - this.lastChangeAtMs <= DIFFER.stillAfterChangeMs;
    const pointedAt = this.lastDeixisAtMs !== null && now - this.lastDeixisAtMs <= DIFFER.pointingWordMs;
    return afterChange || pointedAt;
  }
}

const POINTING_WORD = /(?<![\p{L}\p{N}_])(?:this|that|these|those|here|there|see|look)(?![\p{L}\p{N}_])/iu;

/** Whether a transcript piece holds a word that points at the screen. */
export function hasPointingWord(text: string): boolean {
  return POINTING_WORD.test(text);
}
