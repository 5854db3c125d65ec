// Runs in the browser: times the island detector on a recording-like stream of 160 x 100 grids.
import { decodeGrid, GRID_CELLS, GRID_WIDTH } from "../src/island/detector/grid";
import { ScreenChangeDetector } from "../src/island/detector/screenChangeDetector";

declare global {
  interface Window {
    measureDetector: (steps: number) => Record<string, number>;
  }
}

/** A desktop-like picture: text-like stripes, a pointer that wanders, a panel that sometimes changes. */
function makeGrids(count: number): Uint8Array[] {
  const grids: Uint8Array[] = [];
  const base = new Uint8Array(GRID_CELLS);
  for (let i = 0; i < GRID_CELLS; i++) base[i] = 40 + ((i * 2654435761) >>> 27) + ((i / GRID_WIDTH) % 7 < 2 ? 120 : 0);
  for (let k = 0; k < count; k++) {
    const grid = base.slice();
    if (k % 40 >= 20) for (let i = 0; i < GRID_CELLS; i++) grid[i] = 255 - grid[i]; // a page change
    if (k % 9 === 0) grid.fill(250, 30 * GRID_WIDTH + 20, 30 * GRID_WIDTH + 60); // a local change
    const px = 20 + ((k * 3) % 120);
    const py = 10 + ((k * 2) % 80);
    for (let dy = 0; dy < 3; dy++) for (let dx = 0; dx < 2; dx++) grid[(py + dy) * GRID_WIDTH + px + dx] = 255;
    grids.push(grid);
  }
  return grids;
}

window.measureDetector = (steps: number) => {
  const grids = makeGrids(steps);
  const encoded = grids.map((g) => btoa(String.fromCharCode(...g.subarray(0, 8000)) + String.fromCharCode(...g.subarray(8000))));
  let posts = 0;
  const detector = new ScreenChangeDetector({
    postSignal: () => posts++,
    postPointer: () => posts++,
    captureFrame: () => posts++,
    flushed: () => {},
  });
  const run = (decode: boolean) => {
    detector.reset();
    const start = performance.now();
    for (let k = 0; k < steps; k++) {
      const grid = decode ? decodeGrid(encoded[k]) : grids[k];
      detector.sample(grid, k * 200);
    }
    return (performance.now() - start) / steps;
  };
  run(false); // warm up the JIT
  // The fastest of several runs: the machine is shared, and other load only ever adds time.
  const best = (decode: boolean) => Math.min(...Array.from({ length: 7 }, () => run(decode)));
  const step = best(false);
  const stepWithDecode = best(true);
  return { steps, stepMs: step, stepWithDecodeMs: stepWithDecode, posts };
};
