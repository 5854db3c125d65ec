import { BLOCKS_ACROSS, BLOCK_SIZE } from "./blockDiffer";
import { GRID_CELLS, GRID_WIDTH } from "./grid";

/** A grid of one luma value everywhere. */
export function flat(value = 100): Uint8Array {
  return new Uint8Array(GRID_CELLS).fill(value);
}

/** A copy of the grid with every cell of the given blocks (numbered row by row) set to a value. */
export function withBlocks(grid: Uint8Array, blocks: number[], value: number): Uint8Array {
  const out = grid.slice();
  for (const block of blocks) {
    const left = (block % BLOCKS_ACROSS) * BLOCK_SIZE;
    const top = Math.floor(block / BLOCKS_ACROSS) * BLOCK_SIZE;
    for (let r = top; r < top + BLOCK_SIZE; r++) out.fill(value, r * GRID_WIDTH + left, r * GRID_WIDTH + left + BLOCK_SIZE);
  }
  return out;
}

/** A copy of the grid with the given cells (column, row) set to a value. */
export function withCells(grid: Uint8Array, cells: [number, number][], value: number): Uint8Array {
  const out = grid.slice();
  for (const [c, r] of cells) out[r * GRID_WIDTH + c] = value;
  return out;
}

/** A square patch of cells whose top-left corner is (c, r). */
export function patch(c: number, r: number, side: number): [number, number][] {
  const cells: [number, number][] = [];
  for (let dr = 0; dr < side; dr++) for (let dc = 0; dc < side; dc++) cells.push([c + dc, r + dr]);
  return cells;
}

export const range = (n: number) => Array.from({ length: n }, (_, i) => i);
