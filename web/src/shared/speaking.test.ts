import { describe, expect, it } from "vitest";
import { LEVEL, SpeakingDetector } from "./speaking";

describe("SpeakingDetector", () => {
  it("treats 0.5 over the initial floor of 0.4 as not loud and raises the floor to 0.402", () => {
    const detector = new SpeakingDetector();
    expect(detector.level(0.5, 0)).toBe(false);
    expect(detector.floor).toBeCloseTo(0.402, 10);
  });

  it("leaves the floor alone on a loud level", () => {
    const detector = new SpeakingDetector();
    expect(detector.level(0.9, 0)).toBe(true);
    expect(detector.floor).toBe(0.4);
  });

  it("after the floor fell to 0.1, hears 0.5 as loud and keeps speaking until 450 ms after the last loud level", () => {
    const detector = new SpeakingDetector();
    detector.floor = 0.1;
    const script: [level: number, at: number, speaking: boolean][] = [
      [0.5, 1000, true],
      [0.05, 1050, true],
      [0.05, 1449, true],
      [0.05, 1450, false],
      [0.5, 1500, true],
    ];
    for (const [level, at, speaking] of script) expect([at, detector.level(level, at)]).toEqual([at, speaking]);
  });

  it("lets the floor fall 15 % of the way toward a lower level", () => {
    const detector = new SpeakingDetector();
    detector.level(0, 0);
    expect(detector.floor).toBeCloseTo(0.34, 10);
  });

  it("is quiet before any loud level", () => {
    expect(new SpeakingDetector().level(0.1, 0)).toBe(false);
  });

  it("pins its constants", () => {
    expect(LEVEL).toEqual({ initialFloor: 0.4, loudMinimum: 0.2, loudOverFloor: 1.4, fallWeight: 0.15, riseWeight: 0.02, speakingHoldMs: 450 });
  });
});
