export const ISLAND = {
  spaceAbove: 16,
  barHeight: 48,
  spaceBelow: 18,
  spaceBeside: 16,
  stripHeight: 29,
  stripMinWidth: 320,
  drawerWidth: 400,
  shrinkDelayMs: 320,
} as const;

export interface Size {
  width: number;
  height: number;
}

export interface Layout {
  rowWidth: number;
  drawerOpen: boolean;
  drawerHeight: number;
  strip: boolean;
}

export function pillWidth({ rowWidth, drawerOpen, strip }: Layout): number {
  if (drawerOpen) return ISLAND.drawerWidth;
  return strip ? Math.max(rowWidth, ISLAND.stripMinWidth) : rowWidth;
}

/** The panel that holds the pill with the space around it. */
export function panelSize(layout: Layout): Size {
  return {
    width: pillWidth(layout) + 2 * ISLAND.spaceBeside,
    height:
      ISLAND.spaceAbove +
      ISLAND.barHeight +
      (layout.drawerOpen ? layout.drawerHeight : 0) +
      (layout.strip ? ISLAND.stripHeight : 0) +
      ISLAND.spaceBelow,
  };
}

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Sends the panel size so that growth shows at once and shrinking waits a moment: content that is
 * about to appear is never clipped, and a brief shrink-and-grow does not make the panel jump.
 */
export class PanelSizer {
  private sent: Size | null = null;
  private pending: unknown = null;

  constructor(
    private readonly send: (size: Size) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  target(size: Size): void {
    this.cancel();
    const sent = this.sent;
    const candidate = sent
      ? { width: Math.max(sent.width, size.width), height: Math.max(sent.height, size.height) }
      : size;
    if (!sent || candidate.width !== sent.width || candidate.height !== sent.height) this.deliver(candidate);
    if (candidate.width === size.width && candidate.height === size.height) return;
    this.pending = this.timers.set(() => {
      this.pending = null;
      this.deliver(size);
    }, ISLAND.shrinkDelayMs);
  }

  /** The pill is no longer shown: nothing more is sent, and the next size goes out at once. */
  stop(): void {
    this.cancel();
    this.sent = null;
  }

  private deliver(size: Size): void {
    this.sent = size;
    this.send(size);
  }

  private cancel(): void {
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = null;
  }
}
