import { describe, expect, it } from "vitest";
import { snapshotOf } from "../testing/snapshots";
import { mainKind, menuAnchor, menuItems, menuKey, micOptions, serverHost, setupHint, startConsent } from "./model";

describe("main section", () => {
  it.each([
    { name: "signed out with accounts on", s: { account: null }, kind: "sign-in" },
    { name: "signed out while recording still asks to sign in", s: { account: null, phase: "recording" }, kind: "sign-in" },
    { name: "accounts unknown decide by permissions", s: { accountsEnabled: null, account: null, screenPermission: false }, kind: "setup" },
    { name: "missing microphone when idle", s: { micPermission: "denied" }, kind: "setup" },
    { name: "missing screen when failed", s: { phase: "failed", screenPermission: false }, kind: "setup" },
    { name: "missing permission during a countdown", s: { phase: "countdown", screenPermission: false }, kind: "countdown" },
    { name: "starting", s: { phase: "starting" }, kind: "stop" },
    { name: "recording", s: { phase: "recording" }, kind: "stop" },
    { name: "finishing", s: { phase: "finishing" }, kind: "saving" },
    { name: "failed with both permissions", s: { phase: "failed" }, kind: "start" },
    { name: "asking", s: { phase: "asking" }, kind: "start" },
    { name: "idle", s: {}, kind: "start" },
  ] as const)("$name -> $kind", ({ s, kind }) => {
    expect(mainKind(snapshotOf(s))).toBe(kind);
  });

  it.each([
    [{ micPermission: "denied", screenPermission: false }, "Zolvik needs the microphone and Screen Recording before it can record."],
    [{ micPermission: "undetermined", screenPermission: true }, "Zolvik needs the microphone before it can record."],
    [{ micPermission: "granted", screenPermission: false }, "Zolvik needs Screen Recording before it can record."],
  ] as const)("setup hint for %j", (s, text) => {
    expect(setupHint(snapshotOf(s))).toBe(text);
  });

  it.each([
    [{ accountsEnabled: true }, false],
    [{ accountsEnabled: false }, true],
    [{ accountsEnabled: null, account: null }, true],
  ] as const)("consent under Start for %j: %s", (s, shown) => {
    expect(startConsent(snapshotOf(s))).toBe(shown);
  });
});

describe("microphone options", () => {
  const mics = [
    { name: "Built-in", isDefault: true },
    { name: "USB Mic", isDefault: false },
  ];
  it.each([
    { name: "no devices", s: { mics: [] }, texts: ["System default"] },
    { name: "with a default device", s: { mics }, texts: ["System default (Built-in)", "Built-in", "USB Mic"] },
    {
      name: "a chosen device that is not connected",
      s: { mics, mic: "Headset" },
      texts: ["System default (Built-in)", "Built-in", "USB Mic", "Headset (not connected)"],
    },
    { name: "a chosen device that is connected", s: { mics, mic: "USB Mic" }, texts: ["System default (Built-in)", "Built-in", "USB Mic"] },
  ])("$name", ({ s, texts }) => {
    expect(micOptions(snapshotOf(s)).map((o) => o.text)).toEqual(texts);
  });

  it("keeps the device name as the value of a missing device", () => {
    expect(micOptions(snapshotOf({ mic: "Headset" })).at(-1)).toEqual({ value: "Headset", text: "Headset (not connected)" });
  });
});

describe("more menu", () => {
  it.each([
    [{ left: 284, bottom: 34 }, { x: 284, y: 36 }],
    [{ left: 283.6, bottom: 33.5 }, { x: 284, y: 36 }],
    [{ left: 284.4, bottom: 34.49 }, { x: 284, y: 36 }],
  ])("opens under the button at %o: %o", (button, at) => {
    expect(menuAnchor(button)).toEqual(at);
  });

  it.each([
    ["https://zolvik.example", "zolvik.example"],
    ["http://127.0.0.1:8080", "127.0.0.1:8080"],
    ["https://zolvik.example:443", "zolvik.example"],
    ["not a url", "not a url"],
  ])("host of %s is %s", (server, host) => {
    expect(serverHost(server)).toBe(host);
  });

  it("lists the account, sign-out, the version line and quit when signed in", () => {
    expect(menuItems(snapshotOf(), "0.1.4")).toEqual([
      { id: "account", text: "ada@example.com", enabled: false },
      { id: "sign-out", text: "Sign out" },
      { separator: true },
      { id: "about", text: "Zolvik 0.1.4 · zolvik.example", enabled: false },
      { id: "quit", text: "Quit Zolvik" },
    ]);
  });

  it("leaves out the account part when accounts are off and the version while it is unknown", () => {
    expect(menuItems(snapshotOf({ accountsEnabled: false }), null)).toEqual([
      { id: "about", text: "Zolvik · zolvik.example", enabled: false },
      { id: "quit", text: "Quit Zolvik" },
    ]);
  });

  it("changes its key only with the account, the version or the server", () => {
    const key = menuKey(snapshotOf(), "0.1.4");
    expect(menuKey(snapshotOf({ phase: "recording", copied: true }), "0.1.4")).toBe(key);
    expect(menuKey(snapshotOf({ account: null }), "0.1.4")).not.toBe(key);
    expect(menuKey(snapshotOf(), null)).not.toBe(key);
    expect(menuKey(snapshotOf({ server: "http://127.0.0.1:9" }), "0.1.4")).not.toBe(key);
  });
});
