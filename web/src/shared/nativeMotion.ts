// The recording dot's pulse and the level bars' waves, handed to the window to draw over the page.
// Without GPU compositing each step of a page loop makes the page paint again in software and send the
// picture to the window, 30 times a second for as long as a recording runs; the window draws the same
// shapes itself from where the page laid them out. The page keeps its own loops until the window has
// said yes, and while an entry animation still moves things about (the window would draw the shapes
// where they are not yet).
import { cubicBezier, MOTION_FPS, runLoop } from "./motion";
import type { MotionScene, MotionShape } from "./protocol";

/** The class that hides an element's own drawing while the window draws it. */
export const NATIVE_CLASS = "native-motion";

/** What the page offers the motion: its clock, its layout, and whether anything still moves these elements. */
export interface MotionPage {
  now(): number;
  box(element: Element): { x: number; y: number; width: number; height: number };
  settling(elements: Element[]): boolean;
  hidden(): boolean;
}

/** Describes an element's shapes at `now`, with boxes measured by `box`. */
export type Describe = (now: number, box: MotionPage["box"]) => MotionShape[];

/** A one-way change of a row's scale, as a CSS transition that starts from wherever the last one stands. */
export class Transition {
  private from: number;
  private to: number;
  private since = 0;
  private readonly ease: (x: number) => number;

  constructor(
    value: number,
    readonly durationMs: number,
    readonly easing: [number, number, number, number],
  ) {
    this.from = this.to = value;
    this.ease = cubicBezier(...easing);
  }

  at(now: number): number {
    return this.from + (this.to - this.from) * this.ease((now - this.since) / this.durationMs);
  }

  /** Heads for `value` from now; false when it already does. */
  set(value: number, now: number): boolean {
    if (value === this.to) return false;
    this.from = this.at(now);
    this.to = value;
    this.since = now;
    return true;
  }

  shape(now: number): MotionShape["amplitude"] {
    return {
      from: this.from,
      to: this.to,
      elapsedMs: Math.max(0, now - this.since),
      durationMs: this.durationMs,
      easing: this.easing,
    };
  }
}

const round = (value: number) => Math.round(value * 100) / 100;

/** A box rounded to hundredths of a pixel, so that layout noise sends nothing new. */
export const place = (box: { x: number; y: number; width: number; height: number }) => ({
  x: round(box.x),
  y: round(box.y),
  width: round(box.width),
  height: round(box.height),
});

export class NativeMotion {
  private send: ((scene: MotionScene) => Promise<unknown>) | null = null;
  private refused = false;
  private engaged = false;
  private readonly claims = new Map<Element, { describe: Describe; drawn: (byWindow: boolean) => void }>();
  private lastKey = "";

  constructor(private readonly page: MotionPage) {}

  /** The window draws from now on (until it refuses); what an earlier page handed over is cleared. */
  enable(send: (scene: MotionScene) => Promise<unknown>): void {
    this.send = send;
    this.lastKey = "";
    this.sync();
  }

  /** True while the window draws `element`: its page loop leaves it alone. */
  draws(element: Element | null): boolean {
    return this.engaged && element !== null && this.claims.has(element);
  }

  /**
   * Hands `element`'s shapes to the window while it can draw them, telling `drawn` whenever that changes
   * (the page runs its own loop only while the window does not draw them); the returned function takes
   * them back.
   */
  claim(element: Element, describe: Describe, drawn: (byWindow: boolean) => void = () => {}): () => void {
    const claim = { describe, drawn };
    this.claims.set(element, claim);
    this.sync();
    if (this.engaged) drawn(true);
    return () => {
      if (this.claims.get(element) !== claim) return;
      this.claims.delete(element);
      element.classList.remove(NATIVE_CLASS);
      this.sync();
    };
  }

  /** Lays the shapes out again and tells the window when anything but the loops' progress changed. */
  sync(): void {
    if (!this.send) return;
    const engaged = !this.refused && !this.page.hidden() && !this.page.settling([...this.claims.keys()]);
    this.mark(engaged);
    const now = this.page.now();
    const shapes = engaged ? [...this.claims.values()].flatMap(({ describe }) => describe(now, this.page.box)) : [];
    const key = JSON.stringify(shapes, (name, value) => (name === "elapsedMs" ? undefined : value));
    if (key === this.lastKey) return;
    this.lastKey = key;
    this.send({ shapes }).catch(() => {
      // A window that cannot draw them leaves the page's own loops running.
      this.refused = true;
      this.mark(false);
    });
  }

  private mark(engaged: boolean): void {
    const changed = engaged !== this.engaged;
    this.engaged = engaged;
    for (const [element, claim] of this.claims) {
      element.classList.toggle(NATIVE_CLASS, engaged);
      if (changed) claim.drawn(engaged);
    }
  }
}

function browserPage(): MotionPage {
  return {
    now: () => performance.now(),
    box: (element) => element.getBoundingClientRect(),
    // An entry animation or a transition on an element or one it sits in moves it about; endless
    // animations (a spinner) and those elsewhere (a button's hover) do not.
    settling: (elements) =>
      typeof document.getAnimations === "function" &&
      document.getAnimations().some((animation) => {
        if (animation.playState !== "running") return false;
        const effect = animation.effect as KeyframeEffect | null;
        if (!effect || effect.getComputedTiming().iterations === Infinity || !effect.target) return false;
        const target = effect.target;
        return elements.some((element) => target.contains(element));
      }),
    hidden: () => document.visibilityState === "hidden",
  };
}

/** The page's one motion hand-over; idle until the page enables it. */
export const nativeMotion = new NativeMotion(
  typeof document === "undefined"
    ? { now: () => 0, box: () => ({ x: 0, y: 0, width: 0, height: 0 }), settling: () => true, hidden: () => true }
    : browserPage(),
);

/**
 * Hands the page's claimed shapes to the window through `send`, and lays them out again whenever the
 * page may have moved them: a resize, the end of an animation, and a few times a second (the timer's
 * text). Nothing is handed over when the person asked for reduced motion: nothing moves then.
 */
export function enableNativeMotion(send: (scene: MotionScene) => Promise<unknown>, motion = nativeMotion): () => void {
  if (globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return () => {};
  const sync = () => motion.sync();
  motion.enable(send);
  const timer = setInterval(sync, 250);
  addEventListener("resize", sync);
  document.addEventListener("animationend", sync, true);
  document.addEventListener("transitionend", sync, true);
  document.addEventListener("visibilitychange", sync);
  return () => {
    clearInterval(timer);
    removeEventListener("resize", sync);
    document.removeEventListener("animationend", sync, true);
    document.removeEventListener("transitionend", sync, true);
    document.removeEventListener("visibilitychange", sync);
  };
}

/**
 * Runs `step` as the page's own loop while the window does not draw `element`'s shapes (described by
 * `describe`, given when the loop began), so that both go on from the same moment; the returned function
 * ends both.
 */
export function loopOrHandOver(
  element: Element | null,
  step: (elapsedMs: number) => void,
  describe: (began: number) => Describe,
  motion = nativeMotion,
): () => void {
  const began = performance.now();
  let stop: (() => void) | null = null;
  const pageDraws = (yes: boolean) => {
    if (yes && !stop) stop = runLoop(step, MOTION_FPS, began);
    if (!yes && stop) {
      stop();
      stop = null;
    }
  };
  pageDraws(true);
  const release = element ? motion.claim(element, describe(began), (byWindow) => pageDraws(!byWindow)) : () => {};
  return () => {
    release();
    pageDraws(false);
  };
}
