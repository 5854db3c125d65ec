import { describe, expect, it } from "vitest";
import { FramePacing, PACING } from "./framePacing";

/** Grids every 200 ms from 0 up to `until`, with changes at the given times; answers every frame asked for. */
function frames(until: number, changes: number[]) {
  const pacing = new FramePacing();
  const out: [number, boolean, string][] = [];
  for (let t = 0; t <= until; t += 200) {
    const frame = pacing.step(t, changes.includes(t));
    if (frame) out.push([t, frame.live, frame.reason]);
  }
  return out;
}

describe("FramePacing", () => {
  it.each([
    {
      name: "a calm screen: a live baseline at 0, then an archive deixis frame every 5 s",
      changes: [],
      until: 10000,
      expected: [[0, true, "baseline"], [5000, false, "deixis"], [10000, false, "deixis"]],
    },
    {
      name: "a change at 3000: live post_change, archive at 4000 and 5000 near it, then 10000",
      changes: [3000],
      until: 10000,
      expected: [
        [0, true, "baseline"],
        [3000, true, "post_change"],
        [4000, false, "deixis"],
        [5000, false, "deixis"],
        [10000, false, "deixis"],
      ],
    },
    {
      name: "a change at 800 waits for the 1 s gap; the frame at 1000 is archive-only and still baseline",
      changes: [800],
      until: 2000,
      expected: [[0, true, "baseline"], [1000, false, "baseline"], [2000, false, "deixis"]],
    },
    {
      name: "a change less than 1 s after an archive frame is not live until the gap has passed",
      changes: [5000, 5400, 6000],
      until: 6000,
      expected: [[0, true, "baseline"], [5000, true, "post_change"], [6000, true, "post_change"]],
    },
  ])("$name", ({ changes, until, expected }) => {
    expect(frames(until, changes)).toEqual(expected);
  });

  it("asks for a live frame at the first grid whatever its time, as post_change after the baseline period", () => {
    expect(new FramePacing().step(7000, false)).toEqual({ live: true, reason: "post_change" });
  });

  it("pins its intervals", () => {
    expect(PACING).toEqual({ nearChangeMs: 2000, archiveNearMs: 1000, archiveCalmMs: 5000, liveGapMs: 1000, baselineBeforeMs: 1500 });
  });
});
