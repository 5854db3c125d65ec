import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "./host";
import { watchSnapshot } from "./snapshotFeed";
import type { Snapshot } from "./protocol";

type Page = typeof globalThis & {
  webkit?: unknown;
  __zolvik_event?: (name: string, payload: unknown) => void;
};
const page = globalThis as Page;

/** A bridge whose replies the test settles by hand. */
function fakeBridge() {
  const pending: { cmd: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  page.webkit = {
    messageHandlers: {
      zolvik: {
        postMessage: (message: { cmd: string; args: unknown }) =>
          new Promise((resolve, reject) => pending.push({ ...message, resolve, reject })),
      },
    },
  };
  return pending;
}

const emit = (name: string, payload: unknown) => page.__zolvik_event!(name, payload);
const flushPromises = () => new Promise((resolve) => setTimeout(resolve, 0));
const snapshot = (phase: string) => ({ phase }) as unknown as Snapshot;

afterEach(() => {
  delete page.webkit;
});

describe("invoke", () => {
  it("sends the command name with its named arguments and resolves with the reply", async () => {
    const pending = fakeBridge();
    const reply = invoke("resize_island", { width: 432, height: 82 });
    expect(pending.map(({ cmd, args }) => ({ cmd, args }))).toEqual([{ cmd: "resize_island", args: { width: 432, height: 82 } }]);
    pending[0].resolve(null);
    await expect(reply).resolves.toBeNull();
  });

  it.each([
    ["a text", "missing argument width", "missing argument width"],
    ["an Error", new Error("boom"), "boom"],
  ])("rejects with the error text when the native side fails with %s", async (_, failure, text) => {
    const pending = fakeBridge();
    const reply = invoke("quit", {});
    pending[0].reject(failure);
    await expect(reply).rejects.toBe(text);
  });

  it("rejects when there is no native bridge", async () => {
    await expect(invoke("quit", {})).rejects.toMatch(/not available/);
  });
});

describe("events", () => {
  it("delivers payloads to every subscriber until its subscription ends", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await listen("zolvik://level", first);
    const stopSecond = await listen("zolvik://level", second);
    emit("zolvik://level", 0.3);
    stopFirst();
    emit("zolvik://level", 0.7);
    emit("zolvik://partial", "not a level");
    stopSecond();
    expect(first.mock.calls).toEqual([[0.3]]);
    expect(second.mock.calls).toEqual([[0.3], [0.7]]);
  });

  it("keeps delivering to others when one handler throws", async () => {
    const seen = vi.fn();
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const stops = [await listen("zolvik://partial", () => { throw new Error("bad"); }), await listen("zolvik://partial", seen)];
    emit("zolvik://partial", "hello");
    stops.forEach((stop) => stop());
    quiet.mockRestore();
    expect(seen).toHaveBeenCalledWith("hello");
  });
});

describe("watchSnapshot", () => {
  it.each([
    { name: "an event after the reply replaces it", order: ["reply", "event"], last: "recording" },
    { name: "a reply after an event replaces the event's copy", order: ["event", "reply"], last: "idle" },
  ])("$name", async ({ order, last }) => {
    const pending = fakeBridge();
    const seen: string[] = [];
    const stop = watchSnapshot((s) => seen.push(s.phase));
    expect(pending.map((p) => p.cmd)).toEqual(["get_snapshot"]);
    for (const step of order) {
      if (step === "reply") pending[0].resolve(snapshot("idle"));
      else emit("zolvik://state", snapshot("recording"));
      await flushPromises();
    }
    stop();
    expect(seen.at(-1)).toBe(last);
  });

  it("ignores a reply and events that arrive after it stopped", async () => {
    const pending = fakeBridge();
    const seen: string[] = [];
    const stop = watchSnapshot((s) => seen.push(s.phase));
    await flushPromises();
    stop();
    pending[0].resolve(snapshot("idle"));
    emit("zolvik://state", snapshot("recording"));
    await flushPromises();
    expect(seen).toEqual([]);
  });

  it("keeps an event's copy when the reply carries no snapshot", async () => {
    const pending = fakeBridge();
    const seen: string[] = [];
    const stop = watchSnapshot((s) => seen.push(s.phase));
    emit("zolvik://state", snapshot("countdown"));
    pending[0].resolve(undefined);
    await flushPromises();
    stop();
    expect(seen).toEqual(["countdown"]);
  });

  it("keeps following events when get_snapshot fails", async () => {
    const pending = fakeBridge();
    const seen: string[] = [];
    const stop = watchSnapshot((s) => seen.push(s.phase));
    pending[0].reject("no controller");
    await flushPromises();
    emit("zolvik://state", snapshot("asking"));
    stop();
    expect(seen).toEqual(["asking"]);
  });
});
