import { describe, expect, it } from "vitest";
import { ScreenChangeDetector, type DetectorOutput } from "./screenChangeDetector";
import { flat, patch, range, withBlocks, withCells } from "./testGrids";

type Call = [string, ...unknown[]];

function recorder() {
  const calls: Call[] = [];
  const output: DetectorOutput = {
    postSignal: (...args) => calls.push(["post_signal", ...args]),
    postPointer: (samples) => calls.push(["post_pointer", samples]),
    captureFrame: (...args) => calls.push(["capture_frame", ...args]),
    flushed: () => calls.push(["detector_flushed"]),
  };
  const detector = new ScreenChangeDetector(output);
  detector.reset();
  const posted = (name = "post_signal") => calls.filter((c) => c[0] === name);
  return { calls, detector, posted };
}

const base = flat(100);
const big = withBlocks(base, range(20), 200);
const bigRegion = { x: 0, y: 0, w: 1, h: 3 / 5 };
const local = (block: number) => withBlocks(base, [block], 200);

describe("ScreenChangeDetector runs", () => {
  it("posts a bounce when its run ends, timed where it was first seen, without a path for a large region", () => {
    const { detector, posted } = recorder();
    [base, big, base].forEach((grid, i) => detector.sample(grid, i * 200));
    expect(posted()).toEqual([]);
    detector.flush();
    expect(posted()).toEqual([["post_signal", "bounce", 200, 200, { changedFraction: 0.5, region: bigRegion }]]);
  });

  it("merges two navigations into one run that ends at the next signal of another kind", () => {
    const { detector, posted } = recorder();
    const other = withBlocks(base, range(20).map((b) => b + 20), 50);
    const grids = [base, big, big, big, other, other, other, withBlocks(other, [39], 200)];
    grids.forEach((grid, i) => detector.sample(grid, i * 200));
    expect(posted()).toEqual([
      // The fraction is the settling sample's own, and the picture had stopped changing by then.
      ["post_signal", "nav", 200, 1400, { changedFraction: 0, region: bigRegion }],
    ]);
  });

  it("ends a run at the flush at the time of the last signal", () => {
    const { detector, posted } = recorder();
    [base, big, big, big, base, base, base].forEach((grid, i) => detector.sample(grid, i * 200));
    detector.flush();
    expect(posted().map((c) => c.slice(1, 4))).toEqual([["nav", 200, 800]]);
  });

  it("collects the centres of a local run's changes as its path and marks it ambiguous from its first signal", () => {
    const { detector, posted } = recorder();
    const wide = withBlocks(base, [0, 1, 2, 3, 8, 9, 10], 200);
    [base, wide, base, local(9), base].forEach((grid, i) => detector.sample(grid, i * 200));
    detector.flush();
    expect(posted()).toEqual([
      [
        "post_signal",
        "local_change",
        200,
        800,
        {
          changedFraction: 7 / 40,
          region: { x: 0, y: 0, w: 0.5, h: 0.4 },
          ambiguous: true,
          path: [
            { t: 200, x: 0.25, y: 0.2 },
            { t: 400, x: 0.25, y: 0.2 },
            { t: 600, x: 1.5 / 8, y: 1 / 5 + 1 / 10 },
            { t: 800, x: 1.5 / 8, y: 1 / 5 + 1 / 10 },
          ],
        },
      ],
    ]);
  });

  it("posts a quiet stretch after a change as one no_change run from the stretch's start", () => {
    const { detector, posted } = recorder();
    detector.sample(base, 0);
    detector.sample(local(4), 200);
    range(13).forEach((i) => detector.sample(local(4), 400 + i * 200));
    detector.flush();
    expect(posted()).toEqual([
      ["post_signal", "local_change", 200, 2200, { changedFraction: 1 / 40, region: { x: 0.5, y: 0, w: 1 / 8, h: 0.2 }, path: [{ t: 200, x: 0.5625, y: 0.1 }] }],
      ["post_signal", "no_change", 400, 2800, { changedFraction: 0, region: null }],
    ]);
  });

  it("lets a pointing word in a final transcript make a later quiet stretch worth posting", () => {
    const withWord = recorder();
    const withoutWord = recorder();
    for (const [{ detector }, text] of [
      [withWord, "now look at This"],
      [withoutWord, "I am seeing things"],
    ] as const) {
      detector.sample(base, 0);
      detector.sample(local(4), 200);
      detector.noteTranscript(text, 700);
      // The grids resume 600 ms after the change, so only the word can make the stretch interesting.
      range(10).forEach((i) => detector.sample(local(4), 800 + i * 200));
      detector.flush();
    }
    expect(withWord.posted().map((c) => c[1])).toEqual(["local_change", "no_change"]);
    expect(withoutWord.posted().map((c) => c[1])).toEqual(["local_change"]);
  });

  it("posts the noisy signal at once with equal start and end, ending the open run", () => {
    const { detector, posted } = recorder();
    detector.sample(base, 0);
    range(25).forEach((k) => detector.sample(k % 2 ? base : local(1), (k + 1) * 200));
    expect(posted()).toEqual([
      ["post_signal", "local_change", 200, 5000, expect.objectContaining({ changedFraction: 1 / 40 })],
      ["post_signal", "noisy", 5000, 5000, { changedFraction: 1 / 40 }],
    ]);
  });
});

describe("ScreenChangeDetector pointer and frames", () => {
  it("posts resting pointer samples five at a time and the rest at the flush, before acknowledging", () => {
    const { detector, calls, posted } = recorder();
    const at = (c: number) => withCells(base, patch(c, 50, 2), 230);
    detector.sample(base, 0);
    detector.sample(at(50), 200);
    detector.sample(at(53), 400);
    range(6).forEach((i) => detector.sample(at(53), 600 + i * 200));
    const batches = posted("post_pointer");
    expect(batches).toHaveLength(1);
    expect(batches[0][1]).toEqual(range(5).map((i) => ({ tMs: 400 + i * 200, x: 53.5 / 160, y: 0.505 })));
    detector.sample(withBlocks(at(53), [39], 200), 1800);
    detector.flush();
    expect(calls.slice(-3)).toEqual([
      ["post_signal", "local_change", 1800, 1800, expect.anything()],
      ["post_pointer", [1400, 1600].map((tMs) => ({ tMs, x: 53.5 / 160, y: 0.505 }))],
      ["detector_flushed"],
    ]);
  });

  it("asks for a live baseline frame on the first grid after every reset", () => {
    const { detector, posted } = recorder();
    detector.sample(base, 0);
    detector.sample(base, 200);
    detector.reset();
    detector.sample(base, 400);
    expect(posted("capture_frame")).toEqual([
      ["capture_frame", 0, true, "baseline"],
      ["capture_frame", 400, true, "baseline"],
    ]);
  });

  it("flushes with nothing held by acknowledging only", () => {
    const { detector, calls } = recorder();
    detector.flush();
    expect(calls).toEqual([["detector_flushed"]]);
  });
});
