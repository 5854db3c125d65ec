// Serves the built pages on the loopback under the shell's content security policy and drives them in
// Debian's Chromium with a fake native bridge that records every command and plays events.
import { createServer } from "node:http";
import { mkdir, readFile } from "node:fs/promises";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

import { snapshotOf as typedSnapshot } from "../../src/testing/snapshots";
import type { Snapshot } from "../../src/shared/protocol";

/** Page tests describe snapshots in plain tables; the page, not the type checker, is under test. */
export const snapshotOf = (overrides: Record<string, unknown> = {}): Snapshot => typedSnapshot(overrides as Partial<Snapshot>);

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../../dist");
export const artifacts = resolve(here, "../../../test-artifacts/web");

const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'";
const bridgeSource = readFile(join(here, "fakeBridge.js"), "utf8");
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

/** Every page test waits at most this long for anything. */
export const DEADLINE_MS = 5000;

export async function startServer() {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname));
    const file = join(dist, path);
    if (!file.startsWith(dist + "/")) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as { port: number };
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

/** Chromium with a fresh profile of its own (playwright makes and removes it). */
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    timeout: 30000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

/**
 * Opens one page with a snapshot (or none, for the state before the first one) and answers helpers
 * to read the commands it sent and to play events.
 */
export interface PageOptions {
  snapshot?: object | null;
  viewport?: { width: number; height: number };
  fail?: string[];
  hold?: string[];
  menuChoice?: string | null;
  reducedMotion?: "reduce" | "no-preference";
  /** Holds the page's wall clock at this time (timers still run), so elapsed times are exact. */
  now?: number;
}

export type Call = { cmd: string; args: Record<string, unknown> };

declare global {
  interface Window {
    __calls: Call[];
    __snapshot: unknown;
    __menuChoice: string | null;
  }
}

export async function openPage(browser: Browser, origin: string, name: string, options: PageOptions = {}) {
  const { snapshot, viewport, fail, hold, menuChoice, reducedMotion, now } = options;
  const context = await browser.newContext({ viewport: viewport ?? { width: 480, height: 640 }, reducedMotion: reducedMotion ?? "reduce" });
  context.setDefaultTimeout(DEADLINE_MS);
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => message.type() === "error" && problems.push(message.text()));
  const config = JSON.stringify({ snapshot: snapshot ?? null, fail, hold, menuChoice });
  await page.addInitScript({ content: `(${await bridgeSource})(${config});` });
  if (now !== undefined) await page.clock.setFixedTime(now);
  await page.goto(`${origin}/${name}.html`);
  return {
    page,
    problems,
    calls: () => page.evaluate(() => window.__calls),
    commands: async (cmd: string) => (await page.evaluate(() => window.__calls)).filter((c) => c.cmd === cmd).map((c) => c.args),
    clearCalls: () => page.evaluate(() => void (window.__calls.length = 0)),
    emit: (event: string, payload: unknown) => page.evaluate(([e, p]) => window.__zolvik_event!(e as string, p), [event, payload] as const),
    setState: (next: object) =>
      page.evaluate((s) => {
        window.__snapshot = s;
        window.__zolvik_event!("zolvik://state", s);
      }, next),
    // Effects (subscriptions starting and ending) run after the next frame, not with the render: wait
    // for that frame and for the task the effects were queued in.
    settle: () => page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)))),
    setMenuChoice: (id: string | null) => page.evaluate((c) => void (window.__menuChoice = c), id),
    shot: async (file: string) => {
      await mkdir(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, `${file}.png`) });
    },
    close: () => context.close(),
  };
}

/** Waits until `read` answers something `accept` takes, failing after the deadline. */
export async function eventually<T>(read: () => Promise<T>, accept: (value: T) => boolean, what: string): Promise<T> {
  const until = Date.now() + DEADLINE_MS;
  let last: T;
  for (;;) {
    last = await read();
    if (accept(last)) return last;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

/**
 * Serves the built pages and runs one browser for the test file that calls it; answers the page opener
 * those tests use.
 */
export function pagesUnderTest(name: string) {
  let server: Awaited<ReturnType<typeof startServer>> | undefined;
  let chrome: Awaited<ReturnType<typeof launch>> | undefined;
  beforeAll(async () => {
    server = await startServer();
    chrome = await launch();
  });
  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });
  return (options: PageOptions = {}) => openPage(chrome!.browser, server!.origin, name, options);
}

