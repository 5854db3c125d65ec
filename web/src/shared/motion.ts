// The page's endless little animations (the level bars' waves, the recording dot's pulse), stepped from
// one timer at a fixed pace. Without GPU compositing every animation step repaints in software, and
// CSS animations step at the display's rate; these loops are too small and slow for 30 steps a second
// to look any different.

/** Steps per second of the page's loops. */
export const MOTION_FPS = 30;

/** CSS's cubic-bezier(x1, y1, x2, y2) easing: the curve's progress for a time fraction 0..1. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (x: number) => number {
  const at = (a: number, b: number, t: number) => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // The curve's x grows with t for every CSS easing (x1, x2 within 0..1), so halving finds t.
    let low = 0;
    let high = 1;
    for (let i = 0; i < 30; i++) {
      const middle = (low + high) / 2;
      if (at(x1, x2, middle) < x) low = middle;
      else high = middle;
    }
    return at(y1, y2, (low + high) / 2);
  };
}

export const easeInOut = cubicBezier(0.42, 0, 0.58, 1);

/**
 * Where a there-and-back loop stands `elapsedMs` after it began, as CSS keyframes at 0 %, 50 % and
 * 100 % with `ease-in-out` would place it: 0 at the start, 1 at half time, 0 again at the end. A negative
 * `delayMs` starts the loop that far in, a positive one holds it at 0 until then, as `animation-delay`.
 */
export function loopAt(elapsedMs: number, durationMs: number, delayMs = 0): number {
  const time = elapsedMs - delayMs;
  if (time < 0 || durationMs <= 0) return 0;
  const phase = (time % durationMs) / durationMs;
  return phase < 0.5 ? easeInOut(phase * 2) : 1 - easeInOut((phase - 0.5) * 2);
}

type Page = { document?: Document; matchMedia?: (query: string) => MediaQueryList };
type Loop = { step: (elapsedMs: number) => void; began: number };

/**
 * One timer for every loop of one pace: each timer step makes the page paint again, and without GPU
 * compositing a paint costs the same whether one small element moved or several, so loops that step
 * together paint once instead of once each.
 */
class Beat {
  private readonly loops = new Set<Loop>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly fps: number,
    private readonly page: Page,
  ) {}

  add(loop: Loop): () => void {
    this.loops.add(loop);
    if (this.loops.size === 1) this.page.document?.addEventListener("visibilitychange", this.resume);
    // A loop's first step comes at once, as the page shows it, even while the others wait for the beat.
    if (!this.hidden()) loop.step(performance.now() - loop.began);
    if (!this.hidden() && this.timer === null) this.timer = setTimeout(this.tick, 1000 / this.fps);
    return () => {
      if (!this.loops.delete(loop) || this.loops.size > 0) return;
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
      this.page.document?.removeEventListener("visibilitychange", this.resume);
    };
  }

  private hidden(): boolean {
    return this.page.document?.visibilityState === "hidden";
  }

  private readonly tick = () => {
    this.timer = null;
    if (this.loops.size === 0 || this.hidden()) return;
    const now = performance.now();
    for (const loop of [...this.loops]) loop.step(now - loop.began);
    this.timer = setTimeout(this.tick, 1000 / this.fps);
  };

  private readonly resume = () => {
    if (this.loops.size > 0 && !this.hidden() && this.timer === null) this.tick();
  };
}

const beats = new Map<number, Beat>();

/**
 * Calls `step` with the milliseconds since the loop began (now, unless `began` says when), `fps` times a
 * second, until the returned
 * function is called; loops of the same pace step in the same timer task. Nothing runs while the page
 * is hidden or when the person asked for reduced motion (then the elements keep their still style).
 */
export function runLoop(step: (elapsedMs: number) => void, fps = MOTION_FPS, began = performance.now()): () => void {
  const page = globalThis as unknown as Page;
  if (page.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return () => {};
  let beat = beats.get(fps);
  if (!beat) beats.set(fps, (beat = new Beat(fps, page)));
  return beat.add({ step, began });
}
