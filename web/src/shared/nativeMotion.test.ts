import { afterEach, describe, expect, it, vi } from "vitest";
import { loopOrHandOver, NATIVE_CLASS, NativeMotion, Transition, type MotionPage } from "./nativeMotion";
import type { MotionScene, MotionShape } from "./protocol";

class FakeElement {
  readonly classes = new Set<string>();
  readonly classList = {
    toggle: (name: string, on: boolean) => (on ? this.classes.add(name) : this.classes.delete(name)),
    remove: (name: string) => this.classes.delete(name),
  };
  constructor(public box = { x: 10, y: 20, width: 9, height: 9 }) {}
}

function fixture() {
  const page = { time: 1000, settling: false, hidden: false };
  const motionPage: MotionPage = {
    now: () => page.time,
    box: (element) => (element as unknown as FakeElement).box,
    settling: (elements) => page.settling && elements.length > 0,
    hidden: () => page.hidden,
  };
  const sent: MotionScene[] = [];
  let answer: Promise<unknown> = Promise.resolve(null);
  const motion = new NativeMotion(motionPage);
  const dot = new FakeElement();
  const asElement = (fake: FakeElement) => fake as unknown as Element;
  const describeDot =
    (began: number) =>
    (now: number, box: MotionPage["box"]): MotionShape[] => [
      { ...box(asElement(dot)), radius: 4.5, top: "#ff3b30", bottom: "#ff3b30", amplitude: null,
        loop: { durationMs: 1600, delayMs: 0, elapsedMs: now - began, scaleX: [1, 0.85], scaleY: [1, 0.85], opacity: [1, 0.35] } },
    ];
  return {
    page, motion, dot, sent, describeDot, element: asElement(dot),
    enable: () => motion.enable((scene) => (sent.push(scene), answer)),
    refuseNext: () => (answer = Promise.reject(new Error("shell:draw_motion not allowed on window island"))),
  };
}

describe("NativeMotion", () => {
  it("hands nothing over while an entry animation runs, and the shapes once it has ended", () => {
    const f = fixture();
    f.page.settling = true;
    f.enable();
    const release = f.motion.claim(f.element, f.describeDot(1000));
    expect(f.sent).toEqual([{ shapes: [] }]);
    expect(f.motion.draws(f.element)).toBe(false);
    expect(f.dot.classes.has(NATIVE_CLASS)).toBe(false);

    f.page.settling = false;
    f.page.time = 1400;
    f.motion.sync();
    expect(f.sent).toHaveLength(2);
    expect(f.sent[1].shapes[0]).toMatchObject({ x: 10, y: 20, width: 9, height: 9, loop: { elapsedMs: 400 } });
    expect(f.motion.draws(f.element)).toBe(true);
    expect(f.dot.classes.has(NATIVE_CLASS)).toBe(true);

    release();
    expect(f.sent[2]).toEqual({ shapes: [] });
    expect(f.dot.classes.has(NATIVE_CLASS)).toBe(false);
  });

  it("sends again only when a place changed, not for the loops' progress alone", () => {
    const f = fixture();
    f.enable();
    f.motion.claim(f.element, f.describeDot(1000));
    const count = f.sent.length;
    f.page.time = 1250;
    f.motion.sync();
    expect(f.sent).toHaveLength(count);
    f.dot.box = { ...f.dot.box, x: 18 };
    f.motion.sync();
    expect(f.sent).toHaveLength(count + 1);
    expect(f.sent[count].shapes[0]).toMatchObject({ x: 18, loop: { elapsedMs: 250 } });
  });

  it("gives the shapes back to the page while it is hidden", () => {
    const f = fixture();
    f.enable();
    f.motion.claim(f.element, f.describeDot(1000));
    f.page.hidden = true;
    f.motion.sync();
    expect(f.sent.at(-1)).toEqual({ shapes: [] });
    expect(f.motion.draws(f.element)).toBe(false);
  });

  it("leaves the page's own loops running for good when the window refuses", async () => {
    const f = fixture();
    f.refuseNext();
    f.enable();
    f.motion.claim(f.element, f.describeDot(1000));
    await Promise.resolve();
    await Promise.resolve();
    expect(f.motion.draws(f.element)).toBe(false);
    expect(f.dot.classes.has(NATIVE_CLASS)).toBe(false);
    // What the window may have drawn before it refused is cleared, and nothing more is handed over.
    f.dot.box = { ...f.dot.box, x: 30 };
    f.motion.sync();
    expect(f.sent.at(-1)).toEqual({ shapes: [] });
    f.motion.sync();
    expect(f.sent.at(-1)).toEqual({ shapes: [] });
    expect(f.dot.classes.has(NATIVE_CLASS)).toBe(false);
  });

  it("sends nothing before a page enables it", () => {
    const f = fixture();
    f.motion.claim(f.element, f.describeDot(1000));
    expect(f.sent).toEqual([]);
    expect(f.motion.draws(f.element)).toBe(false);
  });
});

describe("loopOrHandOver", () => {
  afterEach(() => vi.useRealTimers());

  it("runs the page's loop only while the window does not draw, both from the same start", () => {
    vi.useFakeTimers();
    const f = fixture();
    f.page.settling = true;
    f.enable();
    const steps: number[] = [];
    const end = loopOrHandOver(f.element, (elapsed) => steps.push(elapsed), f.describeDot, f.motion);
    vi.advanceTimersByTime(200);
    expect(steps.length).toBeGreaterThan(3);

    f.page.settling = false;
    f.motion.sync();
    expect(f.sent.at(-1)?.shapes).toHaveLength(1);
    const count = steps.length;
    vi.advanceTimersByTime(500);
    expect(steps).toHaveLength(count);
    expect(vi.getTimerCount()).toBe(0);

    // Back to the page while an animation runs again: its loop goes on where it was.
    f.page.settling = true;
    f.motion.sync();
    expect(steps.at(-1)).toBeGreaterThanOrEqual(700);
    end();
    expect(vi.getTimerCount()).toBe(0);
    expect(f.sent.at(-1)).toEqual({ shapes: [] });
  });
});

describe("Transition", () => {
  it("starts a new change from wherever the last one stands, as CSS transitions do", () => {
    const row = new Transition(0.4, 420, [0.33, 1, 0.68, 1]);
    expect(row.at(0)).toBe(0.4);
    expect(row.set(0.4, 0)).toBe(false);
    expect(row.set(1, 1000)).toBe(true);
    const midway = row.at(1100);
    expect(midway).toBeGreaterThan(0.4);
    expect(midway).toBeLessThan(1);
    row.set(0.4, 1100);
    expect(row.shape(1100)).toEqual({ from: midway, to: 0.4, elapsedMs: 0, durationMs: 420, easing: [0.33, 1, 0.68, 1] });
    expect(row.at(1100 + 420)).toBeCloseTo(0.4, 9);
  });
});
