import { describe, expect, it } from "vitest";
import { eventually, snapshotOf, pagesUnderTest } from "./harness";

const openNamed = pagesUnderTest("onboarding");

const open = (snapshot: object | null, extra = {}) =>
  openNamed({ snapshot, viewport: { width: 460, height: 640 }, ...extra });

const fresh = { micPermission: "undetermined", screenPermission: false, account: null };

type Opened = Awaited<ReturnType<typeof open>>;
const stepTexts = (p: Opened) => p.page.locator(".step").allInnerTexts();
const footer = (p: Opened) => p.page.locator(".finish");

describe("onboarding page", () => {
  it("shows only its background before the first snapshot", async () => {
    const p = await open(null);
    await eventually(() => p.commands("get_snapshot"), (c) => c.length === 1, "the snapshot request");
    expect(await p.page.locator(".page").innerHTML()).toBe("");
    await p.close();
  });

  it("a first run: three steps, the microphone active, the footer disabled", async () => {
    const p = await open(snapshotOf(fresh));
    await expect.poll(() => p.page.locator(".step").count()).toBe(3);
    expect(await p.page.locator(".step-title").allTextContents()).toEqual(["Microphone", "Screen Recording", "Your Zolvik account"]);
    expect(await p.page.locator(".step-reason").allTextContents()).toEqual([
      "So Zolvik can hear you.",
      "So Zolvik sees what you show it, only while you record.",
      "Sign in once in your browser.",
    ]);
    expect(await p.page.locator(".step.active .step-title").textContent()).toBe("Microphone");
    expect(await p.page.locator(".action.primary").allTextContents()).toEqual(["Allow"]);
    expect(await footer(p).textContent()).toBe("Finish the steps above");
    expect(await footer(p).isDisabled()).toBe(true);
    expect(await p.page.locator(".lead").textContent()).toBe("Record a walkthrough. Hand your coding agent a link it can act on.");
    expect(await p.page.locator("h1").textContent()).toMatch(/for your agent$/);
    await p.shot("onboarding-first-run");

    const actions = p.page.locator(".action");
    await actions.nth(0).click();
    await actions.nth(1).click();
    await actions.nth(2).click();
    expect(await p.commands("request_mic")).toEqual([{}]);
    expect(await p.commands("request_screen")).toEqual([{}]);
    expect(await p.commands("sign_in")).toEqual([{}]);
    expect(await p.problems()).toEqual([]);
    await p.close();
  });

  it("a denied microphone offers Open Settings without highlight, with the hint", async () => {
    const p = await open(snapshotOf({ ...fresh, micPermission: "denied" }));
    await expect.poll(() => p.page.locator(".step.active .action").textContent()).toBe("Open Settings");
    expect(await p.page.locator(".step.active .action.primary").count()).toBe(0);
    expect(await p.page.locator(".step.active .step-hint").textContent()).toBe("Turn on Zolvik under Microphone.");
    await p.page.locator(".step.active .action").click();
    expect(await p.commands("request_mic")).toEqual([{}]);
    await p.shot("onboarding-mic-denied");
    await p.close();
  });

  it("follows the screen step through settings, relaunch and allowed", async () => {
    const p = await open(snapshotOf({ screenPermission: false, screenRequested: true }));
    const screen = p.page.locator(".step").nth(1);
    await expect.poll(() => screen.innerText()).toBe("2\nScreen Recording\nSo Zolvik sees what you show it, only while you record.\nTurn on Zolvik, then come back here.\nOpen Settings");
    await p.setState(snapshotOf({ screenPermission: false, screenRequested: true, relaunchDue: true }));
    await expect.poll(() => screen.locator(".step-hint").textContent()).toBe("Relaunch Zolvik to finish.");
    expect(await screen.locator(".action.primary").textContent()).toBe("Relaunch");
    await p.shot("onboarding-relaunch");
    await p.setState(snapshotOf({ screenPermission: true, screenRequested: true, relaunchDue: true }));
    await expect.poll(() => screen.locator(".done-label").textContent()).toBe("Allowed");
    expect(await screen.locator(".step-hint").count()).toBe(0);
    await p.close();
  });

  it.each([
    { name: "fails", fail: ["relaunch"], busyUntilEnd: false },
    { name: "neither fails nor restarts", hold: ["relaunch"], busyUntilEnd: true },
  ])("a relaunch that $name", async ({ fail, hold, busyUntilEnd }) => {
    const p = await open(snapshotOf({ screenPermission: false, screenRequested: true, relaunchDue: true }), { fail, hold });
    const button = p.page.locator(".step").nth(1).locator(".action");
    await button.click();
    await eventually(() => p.commands("relaunch"), (c) => c.length === 1, "the relaunch");
    if (busyUntilEnd) {
      // It stays busy until its 10 s give-up timer, far beyond this check.
      expect(await button.textContent()).toBe("Relaunching…");
      expect(await button.isDisabled()).toBe(true);
      expect(await button.locator(".spinner").count()).toBe(1);
      await p.shot("onboarding-relaunching");
    } else {
      await expect.poll(() => button.textContent()).toBe("Relaunch");
      expect(await button.isDisabled()).toBe(false);
    }
    await p.close();
  });

  it("signing in shows Waiting…, then the account's email and Signed in", async () => {
    const p = await open(snapshotOf({ account: null, signingIn: true }));
    const account = p.page.locator(".step").nth(2);
    await expect.poll(() => account.locator(".action").textContent()).toBe("Waiting…");
    expect(await account.locator(".action").isDisabled()).toBe(true);
    await p.setState(snapshotOf());
    await expect.poll(() => account.innerText()).toBe("ada@example.com\nSigned in");
    await p.close();
  });

  it.each([
    { accountsEnabled: null, steps: 2 },
    { accountsEnabled: false, steps: 2 },
  ])("with accounts $accountsEnabled there are two steps and Done is enabled", async ({ accountsEnabled, steps }) => {
    const p = await open(snapshotOf({ accountsEnabled, account: null, openAtLogin: false }));
    await expect.poll(() => p.page.locator(".step").count()).toBe(steps);
    expect(await footer(p).textContent()).toBe("Done — find me in the tray");
    await footer(p).click();
    await p.page.getByRole("switch", { name: "Open at login" }).click();
    await p.page.getByRole("button", { name: "Terms" }).click();
    await p.page.getByRole("button", { name: "Privacy Policy" }).click();
    await p.page.locator(".header").dispatchEvent("mousedown", { button: 0 });
    expect(await p.page.locator(".legal").textContent()).toBe("By continuing you agree to the Terms and Privacy Policy.");
    expect(await p.page.locator(".login-note").textContent()).toBe("Zolvik sits in the tray and uses nothing until you record.");
    expect(await stepTexts(p)).toEqual(["Microphone\nSo Zolvik can hear you.\nAllowed", "Screen Recording\nSo Zolvik sees what you show it, only while you record.\nAllowed"]);
    expect(await p.commands("finish_onboarding")).toEqual([{}]);
    expect(await p.commands("set_open_at_login")).toEqual([{ on: true }]);
    expect(await p.commands("open_link")).toEqual([{ url: "https://zolvik.example/terms" }, { url: "https://zolvik.example/privacy" }]);
    expect(await p.commands("shell:start_dragging")).toEqual([{}]);
    await p.shot("onboarding-done");
    await p.close();
  });
});

describe("onboarding motion", () => {
  it.each([
    { motion: "reduce", animations: [] },
    { motion: "no-preference", animations: ["settle"] },
  ] as const)("with motion $motion the tile's entry runs $animations", async ({ motion, animations }) => {
    const p = await open(snapshotOf(fresh), { reducedMotion: motion });
    const tile = p.page.locator(".tile");
    await expect.poll(() => tile.count()).toBe(1);
    expect(await tile.evaluate((e) => e.getAnimations().map((a) => (a as CSSAnimation).animationName))).toEqual(animations);
    await p.close();
  });
});
