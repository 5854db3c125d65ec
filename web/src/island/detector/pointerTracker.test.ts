import { describe, expect, it } from "vitest";
import { BlobFinder, PointerTracker, TRACKER } from "./pointerTracker";
import { flat, patch, withCells } from "./testGrids";

const base = flat(100);

/** A screen with the pointer drawn as the given cells. */
const pointerAt = (cells: [number, number][]) => withCells(base, cells, 220);

type Step = { cells: [number, number][]; big?: boolean; sample: [number, number] | null };

/** Plays grids every 200 ms from a plain screen; answers each step's sample in cells. */
function play(steps: Step[]) {
  const tracker = new PointerTracker();
  tracker.step(base, 0, false);
  return steps.map((step, i) => {
    const sample = tracker.step(pointerAt(step.cells), (i + 1) * 200, step.big ?? false);
    return sample && [+(sample.x * 160).toFixed(3), +(sample.y * 100).toFixed(3), sample.tMs];
  });
}

const thirteenAt = (c: number, r: number): [number, number][] => [
  ...patch(c, r, 3),
  [c + 3, r],
  [c + 3, r + 1],
  [c + 3, r + 2],
  [c, r + 3],
];
const thirteen = thirteenAt(100, 60);
const otherThirteen = thirteenAt(120, 20);

describe("PointerTracker", () => {
  it.each<{ name: string; steps: Step[] }>([
    {
      name: "a single changed cell anchors, and the next move gives a sample",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[53, 50]], sample: [53, 50] },
      ],
    },
    {
      name: "a patch of 13 cells is ignored and counts as a miss",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[50, 50], ...thirteen], sample: null },
        { cells: [[50, 50], ...thirteen, ...otherThirteen], sample: null },
        // Two misses forgot the anchor: a blob now only anchors again.
        { cells: [[50, 50], ...thirteen, ...otherThirteen, [53, 50]], sample: null },
        { cells: [[50, 50], ...thirteen, ...otherThirteen, [55, 50]], sample: [55, 50] },
      ],
    },
    {
      name: "a kept blob between two misses resets the count",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[50, 50], ...thirteen], sample: null },
        { cells: [[52, 50]], sample: [52, 50] },
        { cells: [[52, 50], ...thirteen], sample: null },
        { cells: [[54, 50]], sample: [54, 50] },
      ],
    },
    {
      name: "a blob 30 cells away re-anchors without a sample; 2 cells on gives one",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[80, 50]], sample: null },
        { cells: [[82, 50]], sample: [82, 50] },
      ],
    },
    {
      name: "a pointer at rest after moving repeats where it was last seen",
      steps: [
        { cells: patch(50, 50, 2), sample: null },
        { cells: patch(54, 50, 2), sample: [54.5, 50.5] },
        { cells: patch(54, 50, 2), sample: [54.5, 50.5] },
        { cells: patch(54, 50, 2), sample: [54.5, 50.5] },
      ],
    },
    {
      name: "a pointer never seen moving gives no resting samples",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[50, 50]], sample: null },
      ],
    },
    {
      name: "a big change restarts the tracker: no sample, and the grid only becomes the previous one",
      steps: [
        { cells: [[50, 50]], sample: null },
        { cells: [[53, 50]], sample: [53, 50] },
        { cells: [[56, 50]], big: true, sample: null },
        { cells: [[56, 50]], sample: null },
        { cells: [], sample: null },
        { cells: [[58, 50]], sample: [58, 50] },
      ],
    },
    {
      name: "among several blobs the one nearest the last position that moved wins",
      steps: [
        { cells: [[50, 50]], sample: null },
        // Old spot (distance 0) is skipped; (54, 50) is nearer than (70, 50).
        { cells: [[54, 50], [70, 50]], sample: [54, 50] },
      ],
    },
  ])("$name", ({ steps }) => {
    const got = play(steps);
    expect(got.map((s) => s && [s[0], s[1]])).toEqual(steps.map((s) => s.sample));
    got.forEach((s, i) => s && expect(s[2]).toBe((i + 1) * 200));
  });

  it("anchors on the smallest blob when nothing is known yet", () => {
    const tracker = new PointerTracker();
    tracker.step(base, 0, false);
    tracker.step(pointerAt([...patch(10, 10, 3), [90, 90]]), 200, false);
    expect(tracker.step(pointerAt([...patch(10, 10, 3), [93, 90]]), 400, false)).toEqual({
      tMs: 400,
      x: 93 / 160,
      y: 90 / 100,
    });
  });
});

describe("BlobFinder", () => {
  it("joins cells through left, right, above and below only, never across a row end", () => {
    const blobs: { cx: number; cy: number; count: number }[] = [];
    const grid = withCells(base, [[159, 10], [0, 11], [5, 5], [6, 6]], 220);
    expect(new BlobFinder().find(base, grid, blobs)).toBe(true);
    expect(blobs).toEqual([
      { cx: 5, cy: 5, count: 1 },
      { cx: 6, cy: 6, count: 1 },
      { cx: 159, cy: 10, count: 1 },
      { cx: 0, cy: 11, count: 1 },
    ]);
  });

  it("marks only differences above 20 and drops blobs larger than 12 cells", () => {
    const blobs: { cx: number; cy: number; count: number }[] = [];
    const grid = withCells(withCells(base, [[1, 1]], 120), patch(20, 20, 4), 200);
    expect(new BlobFinder().find(base, grid, blobs)).toBe(true);
    expect(blobs).toEqual([]);
    expect(new BlobFinder().find(base, withCells(base, [[1, 1]], 121), blobs)).toBe(true);
    expect(blobs).toEqual([{ cx: 1, cy: 1, count: 1 }]);
  });

  it("handles a screen where every cell changed", () => {
    const blobs: { cx: number; cy: number; count: number }[] = [];
    expect(new BlobFinder().find(base, flat(200), blobs)).toBe(true);
    expect(blobs).toEqual([]);
  });
});

it("pins the tracker's limits", () => {
  expect(TRACKER).toEqual({ changedAbove: 20, largestBlob: 12, jumpAbove: 28, smallestMove: 1.5, missesBeforeForget: 2 });
});
