import { afterEach, describe, expect, it } from "vitest";
import contract from "./contract.json";
import * as commands from "./commands";
import { appVersion, drawMotion, popupMenu, startDragging } from "./host";
import { contractProblems } from "../testing/contract";
import { snapshotOf } from "../testing/snapshots";

const page = globalThis as typeof globalThis & { webkit?: unknown };

/** Records every message the pages' own wrappers send, answering each with null. */
function recordingBridge() {
  const sent: { cmd: string; args: unknown }[] = [];
  page.webkit = {
    messageHandlers: {
      zolvik: { postMessage: (message: { cmd: string; args: unknown }) => (sent.push(JSON.parse(JSON.stringify(message))), Promise.resolve(null)) },
    },
  };
  return sent;
}

afterEach(() => {
  delete page.webkit;
});

// Every wrapper the pages call, with arguments of the kinds the pages pass.
const wrappers: Record<string, () => Promise<unknown>> = {
  getSnapshot: () => commands.getSnapshot(),
  selectMic: () => commands.selectMic("USB Mic"),
  startRecording: () => commands.startRecording(),
  cancelCountdown: () => commands.cancelCountdown(),
  confirmRecording: () => commands.confirmRecording(),
  stopRecording: () => commands.stopRecording(),
  signIn: () => commands.signIn(),
  signOut: () => commands.signOut(),
  openZolvik: () => commands.openZolvik(),
  openLink: () => commands.openLink("https://zolvik.example/terms"),
  copyUrl: () => commands.copyUrl(),
  dismiss: () => commands.dismiss(),
  resizeIsland: () => commands.resizeIsland(432, 82),
  quit: () => commands.quit(),
  openScreenSettings: () => commands.openScreenSettings(),
  requestMic: () => commands.requestMic(),
  requestScreen: () => commands.requestScreen(),
  relaunch: () => commands.relaunch(),
  setHotkey: () => commands.setHotkey(false),
  setOpenAtLogin: () => commands.setOpenAtLogin(true),
  finishOnboarding: () => commands.finishOnboarding(),
  setMicPreview: () => commands.setMicPreview(true),
  resizePopover: () => commands.resizePopover(252),
  popoverMenuOpen: () => commands.popoverMenuOpen(true),
  captureFrame: () => commands.captureFrame(200, true, "baseline"),
  postSignal: () => commands.postSignal("local_change", 200, 400, { changedFraction: 0.025 }),
  postPointer: () => commands.postPointer([{ tMs: 16, x: 0.5, y: 0.25 }]),
  detectorFlushed: () => commands.detectorFlushed(),
  appVersion: () => appVersion(),
  popupMenu: () => popupMenu([{ id: "quit", text: "Quit Zolvik" }, { separator: true }], { x: 12, y: 40 }),
  startDragging: () => startDragging(),
  drawMotion: () => drawMotion({ shapes: [] }),
};

describe("the pages' side of the bridge contract", () => {
  it.each(Object.keys(wrappers))("%s sends a call the contract allows", async (name) => {
    const sent = recordingBridge();
    await wrappers[name]();
    expect(sent).toHaveLength(1);
    expect(contractProblems(contract, { call: sent[0].cmd, args: sent[0].args })).toEqual([]);
  });

  it("the wrappers reach every command the contract states but the device list, which the pages read from the snapshot", async () => {
    expect(Object.keys(commands).filter((name) => name !== "ignore").sort()).toEqual(
      Object.keys(wrappers).filter((name) => name in commands).sort(),
    );
    const sent = recordingBridge();
    for (const call of Object.values(wrappers)) await call();
    const stated = [...Object.keys(contract.commands), ...Object.keys(contract.shell)].filter((name) => name !== "list_mics");
    expect(sent.map((s) => s.cmd).sort()).toEqual(stated.sort());
  });

  it("the snapshot the page tests start from is the one the contract states", () => {
    expect(contractProblems(contract, { snapshot: snapshotOf() })).toEqual([]);
  });
});

describe("the contract check", () => {
  const { hotkey, ...withoutHotkey } = snapshotOf();
  it.each([
    { name: "a renamed command", subject: { call: "open_url", args: { url: "https://x" } }, problems: ["unknown command open_url"] },
    { name: "a renamed argument", subject: { call: "open_link", args: { link: "https://x" } }, problems: ["open_link: unknown argument link", "open_link: missing argument url"] },
    { name: "an optional text left out", subject: { call: "select_mic", args: {} }, problems: [] },
    { name: "a fraction for an unsigned integer", subject: { call: "capture_frame", args: { atMs: 1.5, live: true, reason: "baseline" } }, problems: ["capture_frame.atMs: 1.5 is not unsigned"] },
    { name: "a string for a boolean", subject: { call: "set_hotkey", args: { on: "true" } }, problems: ['set_hotkey.on: "true" is not boolean'] },
    { name: "a renamed event", subject: { event: "zolvik://levels", payload: 0.5 }, problems: ["unknown event zolvik://levels"] },
    { name: "a renamed payload key", subject: { event: "zolvik://grid", payload: { atMs: 0, lum: "AA==" } }, problems: ["zolvik://grid: unknown key lum", "zolvik://grid: missing key luma"] },
    { name: "a snapshot without a field", subject: { snapshot: { ...withoutHotkey, hotKey: hotkey } }, problems: ["snapshot: unknown key hotKey", "snapshot: missing key hotkey"] },
    { name: "a phase the program never writes", subject: { snapshot: snapshotOf({ phase: "paused" as never }) }, problems: ['snapshot.phase: "paused" is none of idle, asking, countdown, starting, recording, finishing, failed'] },
    { name: "a nested field of the wrong kind", subject: { event: "zolvik://state", payload: snapshotOf({ mics: [{ name: "A", isDefault: 1 as never }] }) }, problems: ["zolvik://state.mics[0].isDefault: 1 is not boolean"] },
  ])("finds $name", ({ subject, problems }) => {
    expect(contractProblems(contract, subject)).toEqual(problems);
  });
});
