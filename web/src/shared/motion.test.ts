import { afterEach, describe, expect, it, vi } from "vitest";
import { cubicBezier, easeInOut, loopAt, runLoop } from "./motion";

describe("cubicBezier", () => {
  it.each([
    // x, ease-in-out's y (from the curve's definition), linear's y
    [0, 0, 0],
    [0.25, 0.1291, 0.25],
    [0.5, 0.5, 0.5],
    [0.75, 0.8709, 0.75],
    [1, 1, 1],
  ])("at %f gives %f for ease-in-out and %f for the linear curve", (x, eased, linear) => {
    expect(easeInOut(x)).toBeCloseTo(eased, 3);
    expect(cubicBezier(0, 0, 1, 1)(x)).toBeCloseTo(linear, 3);
  });

  it("clamps times outside 0..1", () => {
    expect(easeInOut(-0.5)).toBe(0);
    expect(easeInOut(1.5)).toBe(1);
  });
});

describe("loopAt", () => {
  it.each([
    // elapsed, duration, delay, expected
    [0, 1000, 0, 0],
    [250, 1000, 0, 0.5],
    [500, 1000, 0, 1],
    [750, 1000, 0, 0.5],
    [1000, 1000, 0, 0],
    [1500, 1000, 0, 1], // the second round
    [0, 1000, -500, 1], // a negative delay starts half-way
    [100, 1000, 200, 0], // a positive delay holds the start
    [700, 1000, 200, 1],
  ])("after %i ms of a %i ms loop delayed %i ms stands at %f", (elapsed, duration, delay, expected) => {
    expect(loopAt(elapsed, duration, delay)).toBeCloseTo(expected, 3);
  });

  it("eases in and out on each half, so a quarter of a half is less than a quarter of the way", () => {
    expect(loopAt(125, 1000)).toBeCloseTo(0.1291, 3);
    expect(loopAt(625, 1000)).toBeCloseTo(1 - 0.1291, 3);
  });
});

describe("runLoop", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("steps at the given pace until stopped", () => {
    vi.useFakeTimers();
    const steps: number[] = [];
    const stop = runLoop((elapsed) => steps.push(elapsed), 20);
    vi.advanceTimersByTime(1000);
    expect(steps.length).toBeGreaterThanOrEqual(20);
    expect(steps.length).toBeLessThanOrEqual(21);
    stop();
    const count = steps.length;
    vi.advanceTimersByTime(1000);
    expect(steps.length).toBe(count);
  });

  it("steps loops of one pace in one timer task, each from its own start", () => {
    vi.useFakeTimers();
    const a: number[] = [];
    const b: number[] = [];
    const stopA = runLoop((elapsed) => a.push(elapsed), 10);
    vi.advanceTimersByTime(250);
    const stopB = runLoop((elapsed) => b.push(elapsed), 10);
    expect(b).toEqual([0]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(100);
    // The beat came 50 ms after b began, 300 ms after a did.
    expect(a.at(-1)).toBe(300);
    expect(b.at(-1)).toBe(50);
    stopA();
    vi.advanceTimersByTime(100);
    expect(b.at(-1)).toBe(150);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does nothing when the person asked for reduced motion", () => {
    vi.useFakeTimers();
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query === "(prefers-reduced-motion: reduce)" }));
    const steps: number[] = [];
    const stop = runLoop((elapsed) => steps.push(elapsed));
    vi.advanceTimersByTime(1000);
    expect(steps).toEqual([]);
    stop();
  });
});
