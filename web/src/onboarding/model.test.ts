import { describe, expect, it } from "vitest";
import { snapshotOf } from "../testing/snapshots";
import { activeStep, steps } from "./model";

const view = (s: Parameters<typeof snapshotOf>[0]) => {
  const list = steps(snapshotOf(s));
  return { titles: list.map((step) => step.title), active: activeStep(list), list };
};

describe("onboarding steps", () => {
  it.each([
    { accountsEnabled: null, count: 2 },
    { accountsEnabled: false, count: 2 },
    { accountsEnabled: true, count: 3 },
  ] as const)("with accounts $accountsEnabled there are $count steps", ({ accountsEnabled, count }) => {
    expect(view({ accountsEnabled, account: null }).titles).toHaveLength(count);
  });

  it("is all done as soon as both permissions are there when accounts are off", () => {
    expect(view({ accountsEnabled: false, account: null }).active).toBe(-1);
  });

  it("shows a denied microphone as Open Settings, never highlighted, with the hint", () => {
    const { list, active } = view({ micPermission: "denied" });
    expect(active).toBe(0);
    expect(list[0]).toMatchObject({ actionText: "Open Settings", action: "request_mic", highlightable: false, hint: "Turn on Zolvik under Microphone." });
  });

  it.each([
    { s: { screenRequested: false }, text: "Allow", action: "request_screen", hint: null },
    { s: { screenRequested: true }, text: "Open Settings", action: "request_screen", hint: "Turn on Zolvik, then come back here." },
    { s: { screenRequested: true, relaunchDue: true }, text: "Relaunch", action: "relaunch", hint: "Relaunch Zolvik to finish." },
  ])("screen step for $s", ({ s, text, action, hint }) => {
    const step = view({ ...s, screenPermission: false }).list[1];
    expect(step).toMatchObject({ done: false, actionText: text, action, hint });
  });

  it("shows the screen step allowed whatever the screen state once permitted", () => {
    const step = view({ screenPermission: true, screenRequested: true, relaunchDue: true }).list[1];
    expect(step).toMatchObject({ done: true, doneLabel: "Allowed", hint: null });
  });

  it.each([
    { s: { account: null }, title: "Your Zolvik account", reason: "Sign in once in your browser.", done: false, text: "Sign in", disabled: false },
    { s: { account: null, signingIn: true }, title: "Your Zolvik account", reason: "Sign in once in your browser.", done: false, text: "Waiting…", disabled: true },
    { s: {}, title: "ada@example.com", reason: null, done: true, text: "Sign in", disabled: false },
  ])("account step for $s", ({ s, ...expected }) => {
    const step = view(s).list[2];
    expect({ title: step.title, reason: step.reason, done: step.done, text: step.actionText, disabled: step.disabled }).toEqual(expected);
    expect(step.doneLabel).toBe("Signed in");
  });

  it("moves the active step on in order", () => {
    expect(view({ micPermission: "undetermined", screenPermission: false, account: null }).active).toBe(0);
    expect(view({ screenPermission: false, account: null }).active).toBe(1);
    expect(view({ account: null }).active).toBe(2);
  });
});
