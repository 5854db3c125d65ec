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
