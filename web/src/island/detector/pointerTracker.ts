import { GRID_HEIGHT, GRID_WIDTH } from "./grid";
import type { PointerSample } from "../../shared/protocol";

export const TRACKER = {
  changedAbove: 20,
  largestBlob: 12,
  jumpAbove: 28,
  smallestMove: 1.5,
  missesBeforeForget: 2,
} as const;

export interface Blob {
  cx: number;
  cy: number;
  count: number;
}

/**
 * Small patches of changed cells between two grids, in scan order. The fill keeps its own stack so a
 * screen where almost everything changed still costs one pass. Answers whether anything changed.
 */
export class BlobFinder {
  private marks = new Uint8Array(0);
  private stack = new Int32Array(0);

  find(previous: Uint8Array, grid: Uint8Array, blobs: Blob[]): boolean {
    const n = grid.length;
    if (this.marks.length !== n) {
      this.marks = new Uint8Array(n);
      this.stack = new Int32Array(n);
    }
    const marks = this.marks;
    const limit = TRACKER.changedAbove;
    let first = n;
    let last = -1;
    for (let i = 0; i < n; i++) {
      const d = grid[i] - previous[i];
      if (d > limit || d < -limit) {
        marks[i] = 1;
        if (first === n) first = i;
        last = i;
      } else {
        marks[i] = 0;
      }
    }
    if (last < 0) return false;

    const stack = this.stack;
    for (let start = first; start <= last; start++) {
      if (marks[start] !== 1) continue;
      marks[start] = 2;
      let top = 0;
      stack[top++] = start;
      let count = 0;
      let sumX = 0;
      let sumY = 0;
      while (top > 0) {
        const i = stack[--top];
        const c = i % GRID_WIDTH;
        const r = (i - c) / GRID_WIDTH;
        count++;
        sumX += c;
        sumY += r;
        if (c > 0 && marks[i - 1] === 1) (marks[i - 1] = 2), (stack[top++] = i - 1);
        if (c < GRID_WIDTH - 1 && i + 1 < n && marks[i + 1] === 1) (marks[i + 1] = 2), (stack[top++] = i + 1);
        if (i >= GRID_WIDTH && marks[i - GRID_WIDTH] === 1) (marks[i - GRID_WIDTH] = 2), (stack[top++] = i - GRID_WIDTH);
        if (i + GRID_WIDTH < n && marks[i + GRID_WIDTH] === 1) (marks[i + GRID_WIDTH] = 2), (stack[top++] = i + GRID_WIDTH);
      }
      if (count <= TRACKER.largestBlob) blobs.push({ cx: sumX / count, cy: sumY / count, count });
    }
    return true;
  }
}

interface Position {
  xPx: number;
  yPx: number;
  moved: boolean;
}

/** Follows the mouse pointer as the small patch of cells that changes between grids. */
export class PointerTracker {
  private previous: Uint8Array | null = null;
  private last: Position | null = null;
  private misses = 0;
  private readonly finder = new BlobFinder();

  /** One grid; answers a pointer sample when the pointer was seen (moving, or resting after a move). */
  step(grid: Uint8Array, atMs: number, bigChange: boolean): PointerSample | null {
    const previous = this.previous;
    // Grids are decoded afresh for every event and never written to, so keeping the reference is a copy.
    this.previous = grid;
    if (bigChange) {
      this.last = null;
      this.misses = 0;
      return null;
    }
    if (!previous || previous.length !== grid.length) return null;

    const blobs: Blob[] = [];
    const changed = this.finder.find(previous, grid, blobs);
    const last = this.last;

    if (blobs.length === 0) {
      if (!changed && last?.moved) {
        this.misses = 0;
        return sampleAt(atMs, last.xPx, last.yPx);
      }
      if (changed && ++this.misses >= TRACKER.missesBeforeForget) this.last = null;
      return null;
    }

    this.misses = 0;
    if (!last) {
      let chosen = blobs[0];
      for (const blob of blobs) if (blob.count < chosen.count) chosen = blob;
      this.last = { xPx: chosen.cx, yPx: chosen.cy, moved: false };
      return null;
    }

    const distance = (blob: Blob) => Math.hypot(blob.cx - last.xPx, blob.cy - last.yPx);
    const away = blobs.filter((blob) => distance(blob) >= TRACKER.smallestMove);
    const candidates = away.length > 0 ? away : blobs;
    let chosen = candidates[0];
    for (const blob of candidates) if (distance(blob) < distance(chosen)) chosen = blob;
    const d = distance(chosen);

    if (d > TRACKER.jumpAbove) {
      this.last = { xPx: chosen.cx, yPx: chosen.cy, moved: false };
      return null;
    }
    if (d >= TRACKER.smallestMove || last.moved) {
      this.last = { xPx: chosen.cx, yPx: chosen.cy, moved: true };
      return sampleAt(atMs, chosen.cx, chosen.cy);
    }
    return null;
  }
}

function sampleAt(tMs: number, xPx: number, yPx: number): PointerSample {
  return { tMs, x: xPx / GRID_WIDTH, y: yPx / GRID_HEIGHT };
}
