import { describe, expect, it } from "vitest";
import { eventually, snapshotOf, pagesUnderTest } from "./harness";

const openNamed = pagesUnderTest("popover");

const NOW = Date.UTC(2026, 0, 5, 9, 30);
const open = (snapshot: object | null, extra = {}) =>
  openNamed({ snapshot, viewport: { width: 320, height: 560 }, now: NOW, ...extra });

const mics = [
  { name: "Built-in Microphone", isDefault: true },
  { name: "USB Mic", isDefault: false },
];

describe("popover page", () => {
  it("draws an empty card before the first snapshot and still reports its height", async () => {
    const p = await open(null);
    await eventually(() => p.commands("resize_popover"), (c) => c.length > 0, "a height report");
    expect(await p.page.locator(".card").textContent()).toBe("");
    await p.shot("popover-empty");
    await p.close();
  });

  it("signed out: signs in through the browser with the consent line", async () => {
    const p = await open(snapshotOf({ account: null, mics }));
    const button = p.page.getByRole("button", { name: "Sign in with Google" });
    await button.click();
    expect(await p.page.locator(".consent").textContent()).toBe("By continuing you agree to the Terms and Privacy Policy.");
    await p.page.getByRole("button", { name: "Terms" }).click();
    await p.page.getByRole("button", { name: "Privacy Policy" }).click();
    expect(await p.page.locator(".mic-row").count()).toBe(0);
    expect(await p.page.locator(".shortcut").count()).toBe(0);
    await p.shot("popover-signed-out");
    expect(await p.commands("sign_in")).toEqual([{}]);
    expect(await p.commands("open_link")).toEqual([{ url: "https://zolvik.example/terms" }, { url: "https://zolvik.example/privacy" }]);

    await p.setState(snapshotOf({ account: null, signingIn: true }));
    await expect.poll(() => p.page.locator(".big").textContent()).toBe("Finish signing in in your browser");
    expect(await p.page.locator(".big").isDisabled()).toBe(true);
    await p.close();
  });

  it("idle and signed in: microphone, shortcut and start, and the card's height", async () => {
    const p = await open(snapshotOf({ mics, mic: "Headset" }));
    const select = p.page.getByRole("combobox", { name: "Microphone" });
    await expect.poll(() => select.locator("option").allTextContents()).toEqual([
      "System default (Built-in Microphone)",
      "Built-in Microphone",
      "USB Mic",
      "Headset (not connected)",
    ]);
    expect(await select.inputValue()).toBe("Headset");
    expect(await p.page.locator(".mic-row .lp-waves .lp-bar").count()).toBe(6);
    await select.selectOption("USB Mic");
    await select.selectOption({ index: 0 });
    expect(await p.commands("select_mic")).toEqual([{ name: "USB Mic" }, { name: null }]);

    const toggle = p.page.getByRole("switch", { name: "Start and stop with Alt+Shift+R" });
    await toggle.click();
    expect(await p.commands("set_hotkey")).toEqual([{ on: false }]);

    await p.page.getByRole("button", { name: "Start zolviking" }).click();
    expect(await p.commands("start_recording")).toEqual([{}]);
    const hint = p.page.locator(".hint.one-line");
    expect(await hint.textContent()).toBe("Record a walkthrough. Your agent gets the link.");
    // Whatever the desktop's font, the hint stays inside the card: none of it is cut off at the edge.
    const [hintBox, cardBox] = [await hint.boundingBox(), await p.page.locator(".frame").boundingBox()];
    expect(hintBox!.x + hintBox!.width).toBeLessThanOrEqual(cardBox!.x + cardBox!.width - 8);
    expect(await hint.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    expect(await p.page.locator(".consent").count()).toBe(0);

    const box = await p.page.locator(".frame").boundingBox();
    const heights = await eventually(() => p.commands("resize_popover"), (h) => h.at(-1)!.height === Math.ceil(box!.height), "the card's height");
    const last = heights.at(-1)!.height as number;
    expect(Number.isInteger(last) && last >= 120 + 8 + 16).toBe(true);
    expect((await p.commands("set_mic_preview")).length).toBeGreaterThan(0);
    await p.shot("popover-idle");
    await p.close();
  });

  it("with accounts off shows the consent line under Start", async () => {
    const p = await open(snapshotOf({ accountsEnabled: false, account: null }));
    await expect.poll(() => p.page.locator(".consent").textContent()).toBe("By recording you agree to the Terms and Privacy Policy.");
    await p.close();
  });

  it("while accounts are unknown hides the microphone and shows the shortcut", async () => {
    const p = await open(snapshotOf({ accountsEnabled: null, account: null, micPermission: "denied" }));
    await expect.poll(() => p.page.locator(".shortcut").count()).toBe(1);
    expect(await p.page.locator(".mic-row").count()).toBe(0);
    expect(await p.page.locator(".main .hint").textContent()).toBe("Zolvik needs the microphone before it can record.");
    await p.page.getByRole("button", { name: "Finish setup" }).click();
    expect(await p.commands("open_screen_settings")).toEqual([{}]);
    await p.shot("popover-setup");
    await p.close();
  });

  it("shows a taken shortcut in amber with its error announced", async () => {
    const p = await open(snapshotOf({ hotkey: { enabled: true, label: "Alt+Shift+R", error: "Another app uses this shortcut." } }));
    await expect.poll(() => p.page.getByRole("alert").textContent()).toBe("Another app uses this shortcut.");
    expect(await p.page.locator(".keycap.taken").count()).toBe(1);
    await p.close();
  });

  it.each([
    { phase: "countdown", countdown: 2, button: "2Cancel", hint: "Recording your whole screen and your voice.", command: "cancel_countdown" },
    { phase: "starting", startedAt: null, button: "Stop0:00", hint: "Stopping opens it in your browser.", command: "stop_recording" },
    { phase: "recording", startedAt: "65s ago", button: "Stop1:05", hint: "Stopping opens it in your browser.", command: "stop_recording" },
    { phase: "finishing", button: "Saving the recording", hint: " ", command: null },
  ])("in $phase the big button reads $button", async ({ phase, countdown, startedAt, button, hint, command }) => {
    const started = startedAt === "65s ago" ? NOW - 65_400 : null;
    const p = await open(snapshotOf({ phase, countdown: countdown ?? null, startedAt: started, mics, update: { version: "0.2.0" } }));
    const big = p.page.locator(".big");
    await expect.poll(() => big.textContent()).toBe(button);
    expect(await p.page.locator(".main .hint").textContent()).toBe(hint);
    expect(await p.page.locator(".mic-row").count()).toBe(0);
    expect(await p.page.locator(".update .hint").textContent()).toBe("This stops and saves your recording first.");
    await p.shot(`popover-${phase}`);
    if (command) {
      await big.click();
      expect(await p.commands(command)).toEqual([{}]);
    } else {
      expect(await big.isDisabled()).toBe(true);
    }
    await p.close();
  });

  it("offers the update and the last recording's link when idle", async () => {
    const p = await open(snapshotOf({ update: { version: "0.2.0" }, zolvikId: "abcdefghijkl" }));
    await p.page.getByRole("button", { name: "Restart to update to v0.2.0" }).click();
    expect(await p.page.locator(".update .hint").count()).toBe(0);
    await p.page.getByRole("button", { name: "Copy link" }).click();
    await p.page.getByRole("button", { name: "Open" }).click();
    await p.setState(snapshotOf({ zolvikId: "abcdefghijkl", copied: true }));
    await expect.poll(() => p.page.locator(".last .small").first().textContent()).toBe("Copied");
    expect(await p.page.locator(".last-label").textContent()).toBe("Last zolvik");
    expect(await p.commands("relaunch")).toEqual([{}]);
    expect(await p.commands("copy_url")).toEqual([{}]);
    expect(await p.commands("open_zolvik")).toEqual([{}]);
    await p.shot("popover-last");
    await p.close();
  });

  it("pops up the More menu and runs the chosen item between the open and closed reports", async () => {
    const p = await open(snapshotOf({ server: "http://127.0.0.1:8080" }), { menuChoice: "sign-out" });
    const more = p.page.getByRole("button", { name: "More" });
    await eventually(() => p.commands("shell:app_version"), (c) => c.length === 1, "the version read");
    await more.click();
    await eventually(() => p.commands("popover_menu_open"), (c) => c.length === 2, "the menu to close");
    await p.setMenuChoice("quit");
    await more.click();
    await eventually(() => p.commands("popover_menu_open"), (c) => c.length === 4, "the menu to close again");
    const sequence = (await p.calls())
      .filter((c) => ["popover_menu_open", "shell:menu_popup", "sign_out", "quit"].includes(c.cmd))
      .map((c) => c.cmd + (c.cmd === "popover_menu_open" ? `:${c.args.open}` : ""));
    expect(sequence).toEqual([
      "popover_menu_open:true",
      "shell:menu_popup",
      "sign_out",
      "popover_menu_open:false",
      "popover_menu_open:true",
      "shell:menu_popup",
      "quit",
      "popover_menu_open:false",
    ]);
    const button = (await more.boundingBox())!;
    const popup = (await p.commands("shell:menu_popup"))[0] as { at: { x: number; y: number } };
    // The page reads the button where it stood at the click and WebKit places it on fractional pixels, so
    // its rounding and the driver's may differ by one.
    expect(Math.abs(popup.at.x - Math.round(button.x))).toBeLessThanOrEqual(1);
    expect(Math.abs(popup.at.y - (Math.round(button.y + button.height) + 2))).toBeLessThanOrEqual(1);
    expect(popup).toEqual({
      at: popup.at,
      items: [
        { id: "account", text: "ada@example.com", enabled: false },
        { id: "sign-out", text: "Sign out" },
        { separator: true },
        { id: "about", text: "Zolvik 0.1.4 · 127.0.0.1:8080", enabled: false },
        { id: "quit", text: "Quit Zolvik" },
      ],
    });
    expect(await p.problems()).toEqual([]);
    await p.close();
  });

  it("reports the menu closed when the pop-up fails", async () => {
    const p = await open(snapshotOf(), { fail: ["shell:menu_popup"] });
    await p.page.getByRole("button", { name: "More" }).click();
    await eventually(() => p.commands("popover_menu_open"), (c) => c.length === 2, "the closed report");
    expect(await p.commands("popover_menu_open")).toEqual([{ open: true }, { open: false }]);
    await p.close();
  });
});

describe("popover motion", () => {
  it.each([
    { motion: "reduce", moving: false },
    { motion: "no-preference", moving: true },
  ] as const)("with motion $motion the microphone's bars move: $moving", async ({ motion, moving }) => {
    const p = await open(snapshotOf({ mics }), { reducedMotion: motion });
    const bars = p.page.locator(".mic-row .lp-bar");
    await expect.poll(() => bars.count()).toBe(6);
    const read = () => bars.evaluateAll((all) => all.map((bar) => (bar as HTMLElement).style.transform).join(" "));
    const before = await read();
    await p.page.waitForTimeout(300);
    expect((await read()) !== before).toBe(moving);
    // The popover draws its own bars: nothing is handed to the window.
    expect(await p.commands("shell:draw_motion")).toEqual([]);
    await p.close();
  });
});
