export const GRID_WIDTH = 160;
export const GRID_HEIGHT = 100;
export const GRID_CELLS = GRID_WIDTH * GRID_HEIGHT;

/** Decodes the base64 luma grid of a grid event, one byte per cell, row by row. */
export function decodeGrid(base64: string): Uint8Array {
  const native = (Uint8Array as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
  if (native) {
    try {
      return native(base64);
    } catch {
      return new Uint8Array(0);
    }
  }
  let text: string;
  try {
    text = atob(base64);
  } catch {
    return new Uint8Array(0);
  }
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/**
 * The grids of the grid events as the page holds them. A whole grid ("luma") is decoded and kept; an
 * event marked "unchanged" stands for the grid kept last, which the native side sends that way while
 * the screen stays the same. Kept from the page's start, not only while a detector runs, so a recording
 * whose first whole grid arrived before the detector subscribed still has it.
 */
export class GridFeed {
  private held: Uint8Array | null = null;

  /** The grid an event carries, or null when it carries none the page can use. */
  receive(event: unknown): Uint8Array | null {
    if (!event || typeof event !== "object") return null;
    const { luma, unchanged } = event as { luma?: unknown; unchanged?: unknown };
    if (typeof luma === "string") return (this.held = decodeGrid(luma));
    return unchanged === true ? this.held : null;
  }
}
