// One typed map of everything that crosses the bridge: the commands the pages invoke (with their
// argument keys and replies), the shell's own page services, and the events the native side sends.

export type Phase = "idle" | "asking" | "countdown" | "starting" | "recording" | "finishing" | "failed";
export type MicPermission = "granted" | "denied" | "undetermined";

export interface MicInfo {
  name: string;
  isDefault: boolean;
}

export interface LiveNote {
  id: string;
  title: string;
}

export interface Account {
  email: string;
  name: string | null;
}

export interface Hotkey {
  enabled: boolean;
  label: string;
  error: string | null;
}

export interface Snapshot {
  phase: Phase;
  countdown: number | null;
  startedAt: number | null;
  capMs: number;
  zolvikId: string | null;
  url: string | null;
  copied: boolean;
  liveNotes: LiveNote[];
  error: string | null;
  account: Account | null;
  accountsEnabled: boolean | null;
  signingIn: boolean;
  server: string;
  mics: MicInfo[];
  mic: string | null;
  screenPermission: boolean;
  micPermission: MicPermission;
  screenRequested: boolean;
  relaunchDue: boolean;
  openAtLogin: boolean;
  request: { id: string; brief: string } | null;
  notice: string | null;
  hotkey: Hotkey;
  update: { version: string } | null;
}

export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface PointerSample {
  tMs: number;
  x: number;
  y: number;
}

/**
 * A shape the window draws over its page, where the page laid it out (CSS pixels), scaled about its
 * centre: `loop` goes there and back (keyframes at 0 %, 50 %, 100 %, ease-in-out) between the first and
 * second of each pair, `amplitude` is a one-way change of the vertical scale eased by `easing`.
 */
export interface MotionShape {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
  top: string;
  bottom: string;
  loop: {
    durationMs: number;
    delayMs: number;
    elapsedMs: number;
    scaleX: [number, number];
    scaleY: [number, number];
    opacity: [number, number];
  } | null;
  amplitude: { from: number; to: number; elapsedMs: number; durationMs: number; easing: [number, number, number, number] } | null;
}
export interface MotionScene {
  shapes: MotionShape[];
}

type None = Record<string, never>;

/** Every command the pages invoke: its argument object and its reply. */
export interface Commands {
  get_snapshot: [None, Snapshot];
  select_mic: [{ name: string | null }, null];
  start_recording: [None, null];
  cancel_countdown: [None, null];
  confirm_recording: [None, null];
  stop_recording: [None, null];
  sign_in: [None, null];
  sign_out: [None, null];
  open_zolvik: [None, null];
  open_link: [{ url: string }, null];
  copy_url: [None, null];
  dismiss: [None, null];
  resize_island: [{ width: number; height: number }, null];
  quit: [None, null];
  open_screen_settings: [None, null];
  request_mic: [None, null];
  request_screen: [None, null];
  relaunch: [None, null];
  set_hotkey: [{ on: boolean }, null];
  set_open_at_login: [{ on: boolean }, null];
  finish_onboarding: [None, null];
  set_mic_preview: [{ on: boolean }, null];
  resize_popover: [{ height: number }, null];
  popover_menu_open: [{ open: boolean }, null];
  capture_frame: [{ atMs: number; live: boolean; reason: string }, null];
  post_signal: [{ kind: string; tMs: number; tEndMs: number; payload: Record<string, unknown> }, null];
  post_pointer: [{ samples: PointerSample[] }, null];
  detector_flushed: [None, null];
  /** Served for completeness; the pages read the devices from the snapshot's `mics`. */
  list_mics: [None, MicInfo[]];
}

export type MenuItem = { id: string; text: string; enabled?: boolean } | { separator: true };
/** Where a menu's top-left corner goes, in whole logical pixels of the calling window. */
export type MenuAnchor = { x: number; y: number };

/** The shell's own services, reached through the same channel. */
export interface ShellCommands {
  "shell:app_version": [None, string];
  "shell:menu_popup": [{ items: MenuItem[]; at: MenuAnchor }, string | null];
  "shell:start_dragging": [None, null];
  "shell:draw_motion": [MotionScene, null];
}

export interface GridPayload {
  atMs: number;
  luma: string;
}

export interface TranscriptPayload {
  atMs: number;
  text: string;
}

/** Every event the native side sends, with its payload. */
export interface Events {
  "zolvik://state": Snapshot;
  "zolvik://level": number;
  "zolvik://grid": GridPayload;
  "zolvik://transcript": TranscriptPayload;
  "zolvik://partial": string;
  "zolvik://detector-flush": unknown;
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
