import { describe, expect, it } from "vitest";
import { eventually, snapshotOf, pagesUnderTest } from "./harness";
import { flat, withBlocks } from "../../src/island/detector/testGrids";

const openNamed = pagesUnderTest("island");

const NOW = Date.UTC(2026, 0, 5, 9, 30);
const open = (snapshot: object | null) =>
  openNamed({ snapshot, viewport: { width: 600, height: 260 }, now: NOW });

const grid = (bytes: Uint8Array, atMs: number) => ({ atMs, luma: Buffer.from(bytes).toString("base64") });

const lastSize = async (p: Awaited<ReturnType<typeof open>>) =>
  (await eventually(() => p.commands("resize_island"), (c) => c.length > 0, "a size")).at(-1)!;

describe("island page", () => {
  it("asking: Record with the shortcut, dismiss, and the request's brief in the strip", async () => {
    const p = await open(snapshotOf({ phase: "asking", request: { id: "req_12345678", brief: "Show the failing login" } }));
    const record = p.page.getByRole("button", { name: /Record/ });
    await expect.poll(() => record.textContent()).toBe("RecordAlt+Shift+R");
    expect(await p.page.locator(".label").textContent()).toBe("Record your screen?");
    expect(await p.page.locator(".strip").textContent()).toBe("AskedShow the failing login");
    expect(await p.page.locator(".pill").getAttribute("data-phase")).toBe("asking");
    const size = await lastSize(p);
    expect(size.height).toBe(111);
    expect(size.width).toBeGreaterThanOrEqual(352);
    await p.shot("island-asking");
    await record.click();
    await p.page.getByRole("button", { name: "Dismiss" }).click();
    expect(await p.commands("confirm_recording")).toEqual([{}]);
    expect(await p.commands("cancel_countdown")).toEqual([{}]);
    await p.close();
  });

  it("asking with a taken shortcut and an empty brief: no key cap, no strip, 82 px tall", async () => {
    const p = await open(
      snapshotOf({ phase: "asking", request: { id: "req_12345678", brief: "" }, hotkey: { enabled: true, label: "Alt+Shift+R", error: "taken" } }),
    );
    await expect.poll(() => p.page.getByRole("button", { name: /Record/ }).textContent()).toBe("Record");
    expect(await p.page.locator(".strip").count()).toBe(0);
    expect((await lastSize(p)).height).toBe(82);
    await p.close();
  });

  it("countdown: a missing number reads 3, and Cancel cancels", async () => {
    const p = await open(snapshotOf({ phase: "countdown", countdown: null }));
    await expect.poll(() => p.page.locator(".count").textContent()).toBe("3");
    expect(await p.page.locator(".label").textContent()).toBe("Recording your screen in");
    await p.setState(snapshotOf({ phase: "countdown", countdown: 2 }));
    await expect.poll(() => p.page.locator(".count").textContent()).toBe("2");
    await p.shot("island-countdown");
    await p.page.getByRole("button", { name: "Cancel" }).click();
    expect(await p.commands("cancel_countdown")).toEqual([{}]);
    await p.close();
  });

  it("starting shows the spinner and the shimmering label", async () => {
    const p = await open(snapshotOf({ phase: "starting" }));
    await expect.poll(() => p.page.locator(".label.shimmer").textContent()).toBe("Starting");
    expect(await p.page.locator(".spinner").count()).toBe(1);
    await p.shot("island-starting");
    await p.close();
  });

  it("recording: timer, notes, the drawer with the live transcript, and the panel sizes", async () => {
    const notes = [
      { id: "n1", title: "Login button does nothing" },
      { id: "n2", title: "Error toast is cut off" },
    ];
    const p = await open(snapshotOf({ phase: "recording", startedAt: NOW - 62_500, liveNotes: notes }));
    await expect.poll(() => p.page.locator(".timer").textContent()).toBe("1:02");
    const toggle = p.page.getByRole("button", { name: "Show the transcript and notes" });
    expect(await toggle.textContent()).toBe("2 notes");
    expect(await p.page.locator(".row .lp-bar").count()).toBe(6);
    const closed = await lastSize(p);
    expect(closed.height).toBe(82);
    await p.shot("island-recording");

    await toggle.click();
    await expect.poll(() => p.page.locator(".ticker").textContent()).toBe("Listening…");
    await p.settle();
    const opened = await eventually(() => p.commands("resize_island"), (c) => c.at(-1)!.width === 432, "the drawer's width");
    const drawer = await p.page.locator(".drawer-body").boundingBox();
    expect(opened.at(-1)!.height).toBe(82 + Math.ceil(drawer!.height));
    expect(await p.page.locator(".note-title").allTextContents()).toEqual(["Error toast is cut off", "Login button does nothing"]);

    await p.emit("zolvik://transcript", { atMs: 4000, text: "  So   here is" });
    await p.emit("zolvik://partial", "the bug");
    await expect.poll(() => p.page.locator(".ticker").textContent()).toBe("So here is the bug");
    await p.emit("zolvik://transcript", { atMs: 5000, text: "the login." });
    await expect.poll(() => p.page.locator(".ticker").textContent()).toBe("So here is the login.");
    await p.shot("island-recording-drawer");

    // Closing shrinks 320 ms later; reopening within that time sends nothing new.
    const before = (await p.commands("resize_island")).length;
    // Both clicks in the page itself, one frame apart, so a slow machine cannot stretch the gap.
    await p.page.evaluate(async () => {
      const toggle = () => document.querySelector<HTMLButtonElement>(".notes-toggle")!;
      toggle().click();
      await new Promise(requestAnimationFrame);
      if (toggle().getAttribute("aria-expanded") !== "false") throw new Error("the drawer did not close");
      toggle().click();
    });
    await expect.poll(() => p.page.locator(".notes-toggle").getAttribute("aria-expanded")).toBe("true");
    await p.page.waitForTimeout(500);
    expect((await p.commands("resize_island")).length).toBe(before);
    await p.page.getByRole("button", { name: "Hide the transcript and notes" }).click();
    const shrunk = await eventually(() => p.commands("resize_island"), (c) => c.at(-1)!.height === 82, "the shrink");
    expect(shrunk.at(-1)!.width).toBe(closed.width);

    await p.page.getByRole("button", { name: "Stop recording" }).click();
    expect(await p.commands("stop_recording")).toEqual([{}]);
    expect(await p.problems()).toEqual([]);
    await p.close();
  });

  it.each([
    { notes: 0, text: "", round: true },
    { notes: 1, text: "1 note", round: false },
  ])("recording with $notes note(s) labels the toggle '$text'", async ({ notes, text, round }) => {
    const liveNotes = Array.from({ length: notes }, (_, i) => ({ id: `n${i}`, title: `Note ${i}` }));
    const p = await open(snapshotOf({ phase: "recording", startedAt: null, liveNotes, capMs: 600_000 }));
    const toggle = p.page.locator(".notes-toggle");
    await expect.poll(() => toggle.textContent()).toBe(text);
    expect(await toggle.evaluate((e) => e.classList.contains("round"))).toBe(round);
    expect(await p.page.locator(".timer").textContent()).toBe("0:00");
    if (notes === 0) {
      await toggle.click();
      await expect.poll(() => p.page.locator(".no-notes").textContent()).toBe("No notes yet");
    }
    await p.close();
  });

  it("shows the time left in the last minute", async () => {
    const p = await open(snapshotOf({ phase: "recording", startedAt: NOW - 541_200, capMs: 600_000 }));
    await expect.poll(() => p.page.locator(".timer.late").textContent()).toBe("0:58 left");
    await p.close();
  });

  it.each([
    { name: "failed with a notice", s: { phase: "failed", error: "Could not start the capture.", notice: "Microphone changed" }, row: "Could not start the capture.", strip: "Microphone changed" },
    { name: "failed without an error", s: { phase: "failed" }, row: "Something went wrong", strip: null },
    { name: "idle with a notice", s: { phase: "idle", notice: "Saved to your outbox" }, row: "Saved to your outbox", strip: null },
  ])("$name", async ({ name, s, row, strip }) => {
    const p = await open(snapshotOf(s));
    await expect.poll(() => p.page.locator(".message").textContent()).toBe(row);
    expect(await p.page.locator(".strip").count()).toBe(strip ? 1 : 0);
    if (strip) expect(await p.page.locator(".strip").textContent()).toBe(strip);
    expect((await lastSize(p)).height).toBe(strip ? 111 : 82);
    await p.shot(`island-${name.replaceAll(" ", "-")}`);
    await p.page.getByRole("button", { name: "Dismiss" }).click();
    expect(await p.commands("dismiss")).toEqual([{}]);
    await p.close();
  });

  it("draws nothing when idle without a notice and asks for no size", async () => {
    const p = await open(snapshotOf({ phase: "idle" }));
    await eventually(() => p.commands("get_snapshot"), (c) => c.length === 1, "the snapshot request");
    await p.page.waitForTimeout(200);
    expect(await p.page.locator("#root").innerHTML()).toBe("");
    expect(await p.commands("resize_island")).toEqual([]);
    await p.close();
  });

  it("keeps the detector running in finishing, drawing nothing, and flushes and acknowledges", async () => {
    const p = await open(snapshotOf({ phase: "recording", startedAt: NOW }));
    await expect.poll(() => p.page.locator(".pill").count()).toBe(1);
    await p.settle();
    const base = flat(100);
    await p.emit("zolvik://grid", grid(base, 0));
    await p.emit("zolvik://grid", grid(withBlocks(base, [3], 200), 200));
    await p.setState(snapshotOf({ phase: "finishing" }));
    await expect.poll(() => p.page.locator("#root").innerHTML()).toBe("");
    await p.emit("zolvik://grid", grid(withBlocks(base, [3, 4], 200), 400));
    await p.emit("zolvik://detector-flush", 400);
    await p.shot("island-finishing");
    const sequence = await eventually(
      async () => (await p.calls()).filter((c) => ["post_signal", "capture_frame", "detector_flushed"].includes(c.cmd)),
      (c) => c.some((x) => x.cmd === "detector_flushed"),
      "the acknowledgement",
    );
    expect(sequence).toEqual([
      { cmd: "capture_frame", args: { atMs: 0, live: true, reason: "baseline" } },
      {
        cmd: "post_signal",
        args: {
          kind: "local_change",
          tMs: 200,
          tEndMs: 400,
          payload: {
            changedFraction: 1 / 40,
            region: { x: 3 / 8, y: 0, w: 1 / 8, h: 0.2 },
            path: [
              { t: 200, x: 3.5 / 8, y: 0.1 },
              // The second change is block 4 alone: the run keeps its first region, the path follows.
              { t: 400, x: 4.5 / 8, y: 0.1 },
            ],
          },
        },
      },
      { cmd: "detector_flushed", args: {} },
    ]);

    // Back to idle the subscriptions end: a late grid asks for nothing.
    await p.setState(snapshotOf({ phase: "idle" }));
    await p.settle();
    await p.clearCalls();
    await p.emit("zolvik://grid", grid(base, 600));
    await p.emit("zolvik://detector-flush", 600);
    expect(await p.calls()).toEqual([]);
    await p.close();
  });
});

describe("island level bars", () => {
  it("rise while speaking, fall 450 ms after the last loud level, and hold when the levels stop", async () => {
    const p = await open(snapshotOf({ phase: "recording", startedAt: NOW }));
    const row = p.page.locator(".row .lp-waves");
    await expect.poll(() => row.count()).toBe(1);
    await p.settle();
    const speaking = () => row.evaluate((e) => e.classList.contains("lp-speaking"));
    await p.emit("zolvik://level", 0.5);
    expect(await speaking()).toBe(false);
    await p.emit("zolvik://level", 0.9);
    await expect.poll(speaking).toBe(true);
    await p.page.waitForTimeout(500);
    // No level arrived since: the row keeps its last state.
    expect(await speaking()).toBe(true);
    await p.emit("zolvik://level", 0.05);
    await expect.poll(speaking).toBe(false);
    await p.close();
  });
});

describe("island motion", () => {
  const bars = (p: Awaited<ReturnType<typeof open>>) =>
    p.page.locator(".row .lp-bar").evaluateAll((all) => all.map((bar) => (bar as HTMLElement).style.transform).join(" "));

  it.each([
    { name: "reduced motion: nothing moves and the window is not asked", motion: "reduce", fail: [], scenes: [], byWindow: false },
    { name: "the window draws the dot and the bars; the page stops its loops", motion: "no-preference", fail: [], scenes: null, byWindow: true },
    // Asked once, with nothing yet to draw; refused, the page keeps its own loops and asks no more.
    { name: "a window that refuses leaves the page's loops running", motion: "no-preference", fail: ["shell:draw_motion"], scenes: [0], byWindow: false },
  ] as const)("$name", async ({ motion, fail, scenes, byWindow }) => {
    const p = await openNamed({
      snapshot: snapshotOf({ phase: "recording", startedAt: NOW }),
      viewport: { width: 600, height: 260 },
      now: NOW,
      reducedMotion: motion,
      fail: [...fail],
    });
    const dot = p.page.locator(".rec-dot");
    await expect.poll(() => dot.count()).toBe(1);
    if (byWindow) {
      // Handed over once the pill's entry has settled: the dot's pulse and the six bars, where they are laid out.
      const sent = await eventually(() => p.commands("shell:draw_motion"), (c) => c.some((s) => (s.shapes as unknown[]).length === 7), "the hand-over");
      const shapes = sent.find((s) => (s.shapes as unknown[]).length === 7)!.shapes as { x: number; y: number; width: number; loop: { durationMs: number } }[];
      const box = (await dot.boundingBox())!;
      const pulse = shapes.find((s) => s.loop.durationMs === 1600)!;
      expect([pulse.x, pulse.y, pulse.width]).toEqual([box.x, box.y, box.width].map((v) => Math.round(v * 100) / 100));
    } else {
      await p.page.waitForTimeout(700);
      expect((await p.commands("shell:draw_motion")).map((s) => (s.shapes as unknown[]).length)).toEqual(scenes);
    }
    const drawnByWindow = () => dot.evaluate((e) => e.classList.contains("native-motion"));
    await expect.poll(drawnByWindow).toBe(byWindow);
    const before = await bars(p);
    await p.page.waitForTimeout(300);
    const after = await bars(p);
    // Only the page's own loop moves the bars; reduced motion and the window's drawing leave them still.
    const pageLoops = motion === "no-preference" && !byWindow;
    expect(before !== after).toBe(pageLoops);
    expect(await drawnByWindow()).toBe(byWindow);
    await p.close();
  });
});
