import type { Snapshot } from "../shared/protocol";

/** A snapshot as the shell publishes it at start, signed in with both permissions. */
export function snapshotOf(overrides: Partial<Snapshot> = {}): Snapshot {
  return {
    phase: "idle",
    countdown: null,
    startedAt: null,
    capMs: 600000,
    zolvikId: null,
    url: null,
    copied: false,
    liveNotes: [],
    error: null,
    account: { email: "ada@example.com", name: "Ada" },
    accountsEnabled: true,
    signingIn: false,
    server: "https://zolvik.example",
    mics: [],
    mic: null,
    screenPermission: true,
    micPermission: "granted",
    screenRequested: false,
    relaunchDue: false,
    openAtLogin: false,
    request: null,
    notice: null,
    hotkey: { enabled: true, label: "Alt+Shift+R", error: null },
    update: null,
    ...overrides,
  };
}
