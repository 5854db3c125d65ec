import type { MenuAnchor, MenuItem, Snapshot } from "../shared/protocol";

export const busy = (s: Snapshot) =>
  s.phase === "countdown" || s.phase === "starting" || s.phase === "recording" || s.phase === "finishing";
export const ready = (s: Snapshot) => s.accountsEnabled === false || s.account !== null;
export const signInNeeded = (s: Snapshot) => s.accountsEnabled === true && s.account === null;

export type MainKind = "sign-in" | "setup" | "countdown" | "stop" | "saving" | "start";

/** Which big button the card shows: the first condition that holds wins. */
export function mainKind(s: Snapshot): MainKind {
  if (signInNeeded(s)) return "sign-in";
  const permitted = s.screenPermission && s.micPermission === "granted";
  if (!permitted && (s.phase === "idle" || s.phase === "failed")) return "setup";
  if (s.phase === "countdown") return "countdown";
  if (s.phase === "starting" || s.phase === "recording") return "stop";
  if (s.phase === "finishing") return "saving";
  return "start";
}

export function setupHint(s: Snapshot): string {
  const micMissing = s.micPermission !== "granted";
  const screenMissing = !s.screenPermission;
  const what =
    micMissing && screenMissing ? "the microphone and Screen Recording" : micMissing ? "the microphone" : "Screen Recording";
  return `Zolvik needs ${what} before it can record.`;
}

/** The consent line under "Start zolviking" is for people who have not signed in. */
export const startConsent = (s: Snapshot) => !(s.accountsEnabled === true && s.account !== null);

export interface MicOption {
  value: string;
  text: string;
}

export const SYSTEM_DEFAULT = "";

export function micOptions(s: Snapshot): MicOption[] {
  const systemDefault = s.mics.find((m) => m.isDefault);
  const options: MicOption[] = [
    { value: SYSTEM_DEFAULT, text: systemDefault ? `System default (${systemDefault.name})` : "System default" },
    ...s.mics.map((m) => ({ value: m.name, text: m.name })),
  ];
  if (s.mic !== null && !s.mics.some((m) => m.name === s.mic)) {
    options.push({ value: s.mic, text: `${s.mic} (not connected)` });
  }
  return options;
}

/** The server's host with its port when the address names one, or the whole text when it is no URL. */
export function serverHost(server: string): string {
  try {
    return new URL(server).host || server;
  } catch {
    return server;
  }
}

export type MenuAction = "sign-out" | "quit";

/** The More menu opens at the button's left edge, 2 px below its bottom edge. */
export function menuAnchor(button: { left: number; bottom: number }): MenuAnchor {
  return { x: Math.round(button.left), y: Math.round(button.bottom) + 2 };
}

export function menuKey(s: Snapshot, version: string | null): string {
  return JSON.stringify([s.account?.email ?? null, version, serverHost(s.server)]);
}

export function menuItems(s: Snapshot, version: string | null): MenuItem[] {
  const items: MenuItem[] = [];
  if (s.accountsEnabled === true && s.account) {
    items.push({ id: "account", text: s.account.email, enabled: false });
    items.push({ id: "sign-out", text: "Sign out" });
    items.push({ separator: true });
  }
  const about = version ? `Zolvik ${version} · ${serverHost(s.server)}` : `Zolvik · ${serverHost(s.server)}`;
  items.push({ id: "about", text: about, enabled: false });
  items.push({ id: "quit", text: "Quit Zolvik" });
  return items;
}
