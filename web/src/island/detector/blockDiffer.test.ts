import { describe, expect, it } from "vitest";
import { BlockDiffer, DIFFER, blockDifferences, hasPointingWord, summarise } from "./blockDiffer";
import { GRID_CELLS } from "./grid";
import { flat, range, withBlocks } from "./testGrids";

const base = flat(100);

describe("block summary", () => {
  it.each([
    { name: "a change of exactly the threshold does not count", delta: 12, blocks: 0 },
    { name: "one above the threshold counts", delta: 13, blocks: 1 },
  ])("$name", ({ delta, blocks }) => {
    const summary = summarise(blockDifferences(withBlocks(base, [9], 100 + delta), base), 12);
    expect(summary.blocks).toBe(blocks);
  });

  it("bounds the counting blocks in fractions of the frame", () => {
    const summary = summarise(blockDifferences(withBlocks(base, [9, 30], 200), base), 12);
    expect(summary).toEqual({ blocks: 2, fraction: 2 / 40, region: { x: 1 / 8, y: 1 / 5, w: 6 / 8, h: 3 / 5 } });
  });

  it("compares a short grid with its missing cells as 0", () => {
    // Short by the bottom block row.
    const short = new Uint8Array(GRID_CELLS - 160 * 20).fill(100);
    const differences = Array.from(blockDifferences(short, base));
    expect(differences).toEqual([...Array(32).fill(0), ...Array(8).fill(100)]);
  });
});

describe("BlockDiffer", () => {
  it("reports nothing for the first grid and compares the second with it", () => {
    const differ = new BlockDiffer();
    expect(differ.sample(withBlocks(base, [0], 200), 0)).toEqual([]);
    expect(differ.sample(base, 200)).toMatchObject([{ kind: "local", atMs: 200 }]);
  });

  it.each([
    { blocks: 1, signals: [{ kind: "local", ambiguous: false, changedFraction: 1 / 40 }] },
    { blocks: 6, signals: [{ kind: "local", ambiguous: false }] },
    { blocks: 7, signals: [{ kind: "local", ambiguous: true }] },
    { blocks: 19, signals: [{ kind: "local", ambiguous: true, changedFraction: 19 / 40 }] },
    { blocks: 20, signals: [] },
  ])("$blocks changed blocks report $signals.length signal(s)", ({ blocks, signals }) => {
    const differ = new BlockDiffer();
    differ.sample(base, 0);
    expect(differ.sample(withBlocks(base, range(blocks), 200), 200)).toMatchObject(signals);
  });

  const big = withBlocks(base, range(20), 200);
  const bigRegion = { x: 0, y: 0, w: 1, h: 3 / 5 };

  it.each([
    {
      name: "back to the old picture on the next sample is a bounce timed when first seen",
      grids: [base, big, base],
      expected: [[], [], [{ kind: "bounce", atMs: 200, region: bigRegion }]],
    },
    {
      name: "a picture that stays different is a nav on the first sample 400 ms after it was seen",
      grids: [base, big, big, big],
      expected: [[], [], [], [{ kind: "nav", atMs: 200, region: bigRegion }]],
    },
  ])("$name", ({ grids, expected }) => {
    const differ = new BlockDiffer();
    expect(grids.map((grid, i) => differ.sample(grid, i * 200))).toMatchObject(expected);
  });

  /** Feeds a local change at 1000 and then quiet samples from `quietFrom`, every 200 ms. */
  function quietAfterChange(quietFrom: number, pointingWordAt: number | null, quietSamples: number) {
    const differ = new BlockDiffer();
    const changed = withBlocks(base, [3], 200);
    differ.sample(base, 800);
    differ.sample(changed, 1000);
    if (pointingWordAt !== null) differ.notePointingWord(pointingWordAt);
    const reports = range(quietSamples).map((i) => differ.sample(changed, quietFrom + i * 200));
    return reports;
  }

  it("reports ten quiet samples right after a change as a still stretch, and every quiet sample after", () => {
    const reports = quietAfterChange(1200, null, 12);
    expect(reports.slice(0, 9).flat()).toEqual([]);
    expect(reports.slice(9)).toEqual([
      [{ atMs: 3000, kind: "still", changedFraction: 0, region: null, startedAtMs: 1200 }],
      [{ atMs: 3200, kind: "still", changedFraction: 0, region: null, startedAtMs: 1200 }],
      [{ atMs: 3400, kind: "still", changedFraction: 0, region: null, startedAtMs: 1200 }],
    ]);
  });

  it.each([
    { name: "without a pointing word", word: null, reported: false },
    { name: "with a pointing word 3.4 s earlier", word: 0, reported: true },
    { name: "with a pointing word exactly 5 s earlier", word: -1600, reported: true },
    { name: "with a pointing word 5.1 s earlier", word: -1700, reported: false },
  ])("reports a quiet stretch that began 600 ms after a change only $name", ({ word, reported }) => {
    // Ten quiet samples from 1600 end at 3400.
    const reports = quietAfterChange(1600, word, 10);
    expect(reports[9].length > 0).toBe(reported);
  });

  /** Quiet, quiet, then three changes, repeated: a changed share of exactly 0.6 once 25 samples are in. */
  function evenlyNoisy(differ: BlockDiffer, samples: number): number {
    let grid = base;
    let t = 0;
    differ.sample(grid, t);
    for (let k = 1; k <= samples; k++) {
      if (k % 5 >= 3 || k % 5 === 0) grid = grid === base ? withBlocks(base, [5], 200) : base;
      differ.sample(grid, (t = k * 200));
    }
    return t;
  }

  it("turns noisy on only above 0.6 of at least 25 samples, and off only below 0.3", () => {
    const differ = new BlockDiffer();
    const last = evenlyNoisy(differ, 30);
    expect(differ.noisy).toBe(false);

    // The sample at 10400 pushes the quiet one at 200 out of the window: 19 changed of 30.
    const changed = differ.sample(withBlocks(base, [5], 30), last + 4400);
    expect(differ.noisy).toBe(true);
    expect(changed.find((s) => s.kind === "noisy")).toEqual({
      atMs: 10400,
      kind: "noisy",
      changedFraction: 1 / 40,
      region: { x: 5 / 8, y: 0, w: 1 / 8, h: 1 / 5 },
    });

    // Quiet samples push the changed ones out: 9 of 30 (0.3) keeps it on, 8 of 30 turns it off.
    const quiet = withBlocks(base, [5], 30);
    const states = range(18).map((j) => {
      differ.sample(quiet, 10600 + j * 200);
      return differ.noisy;
    });
    expect(states.slice(0, 17).every(Boolean)).toBe(true);
    expect(states[17]).toBe(false);
  });

  it("never turns noisy with fewer than 25 samples, even when all changed", () => {
    const differ = new BlockDiffer();
    let grid = base;
    differ.sample(grid, 0);
    for (let k = 1; k <= 24; k++) {
      grid = grid === base ? withBlocks(base, [1], 200) : base;
      differ.sample(grid, k * 200);
    }
    expect(differ.noisy).toBe(false);
    differ.sample(grid === base ? withBlocks(base, [1], 200) : base, 25 * 200);
    expect(differ.noisy).toBe(true);
  });

  it("in noisy mode ignores changes between 12 and 24 and notes a settled big change without reporting it", () => {
    const differ = new BlockDiffer();
    evenlyNoisy(differ, 30);
    differ.sample(withBlocks(base, [5], 30), 10400);
    expect(differ.noisy).toBe(true);
    const grid = withBlocks(base, [5], 30);
    const mild = withBlocks(grid, [10, 11], 120);
    const reports = [
      differ.sample(mild, 10600),
      differ.sample(grid, 10800),
      differ.sample(withBlocks(grid, range(20), 250), 11000),
      differ.sample(withBlocks(grid, range(20), 250), 11200),
      differ.sample(withBlocks(grid, range(20), 250), 11400),
    ];
    expect(reports).toEqual([[], [], [], [], []]);
  });
});

describe("pointing words", () => {
  it.each([
    ["look at THIS", true],
    ["That's the bug", true],
    ["over there.", true],
    ["see", true],
    ["seeing it now", false],
    ["hereby", false],
    ["this_thing", false],
    ["those2", false],
    ["", false],
  ])("%j -> %s", (text, expected) => {
    expect(hasPointingWord(text)).toBe(expected);
  });
});

it("keeps the constants the detector was tuned with", () => {
  expect(DIFFER).toEqual({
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
  });
});
