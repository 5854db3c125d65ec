// Serves the built pages on the loopback under the program's content security policy and drives them in
// WebKitGTK with a fake native bridge that records every command, refuses what the contract does not
// allow, and plays events.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, inject } from "vitest";

import contract from "../../src/shared/contract.json";
import { contractProblems } from "../../src/testing/contract";
import { snapshotOf as typedSnapshot } from "../../src/testing/snapshots";
import type { Snapshot } from "../../src/shared/protocol";
import { Page, DEADLINE_MS } from "./page";
import { Session, type Motion } from "./webkit";

export { DEADLINE_MS };

/** Page tests describe snapshots in plain tables; the page, not the type checker, is under test. */
export const snapshotOf = (overrides: Record<string, unknown> = {}): Snapshot => typedSnapshot(overrides as Partial<Snapshot>);

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, "../../dist");
export const artifacts = resolve(here, "../../../test-artifacts/web");

// The program builds the policy it sends with its pages from the same directives.
const CSP = contract.policy.join("; ");
const bridgeSource = readFile(join(here, "fakeBridge.js"), "utf8");
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const BRIDGE = "/__bridge/";

/** The built pages, each with the fake bridge of the load that asked for it as its first script. */
export async function startServer() {
  const bridges = new Map<string, string>();
  let loads = 0;
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    const path = normalize(decodeURIComponent(url.pathname));
    const send = (type: string, body: string | Buffer) => {
      response.writeHead(200, { "content-type": type, "content-security-policy": CSP });
      response.end(body);
    };
    if (path.startsWith(BRIDGE) && bridges.has(path)) return send(TYPES[".js"], bridges.get(path)!);
    const file = join(dist, path);
    if (!file.startsWith(dist + "/")) return void response.writeHead(404).end();
    try {
      const body = await readFile(file);
      const load = url.searchParams.get("load");
      if (extname(file) === ".html" && load) {
        return send(TYPES[".html"], body.toString().replace("<head>", `<head><script src="${BRIDGE}${load}.js"></script>`));
      }
      send(TYPES[extname(file)] ?? "application/octet-stream", body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as { port: number };
  return {
    origin: `http://127.0.0.1:${port}`,
    /** Answers the query that makes a page load with this bridge. */
    async bridge(config: object) {
      const load = String(++loads);
      bridges.set(`${BRIDGE}${load}.js`, `(${await bridgeSource})(${JSON.stringify(config)}, ${contractProblems.toString()});`);
      return `load=${load}`;
    },
    close: () => new Promise((ok) => server.close(ok)),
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
  reducedMotion?: Motion;
  /** Holds the page's wall clock at this time (timers still run), so elapsed times are exact. */
  now?: number;
}

export type Call = { cmd: string; args: Record<string, unknown> };

declare global {
  interface Window {
    __calls: Call[];
    __violations: string[];
    __problems: string[];
    __refused: string[];
    __snapshot: unknown;
    __menuChoice: string | null;
  }
}

type Server = Awaited<ReturnType<typeof startServer>>;

function refuseOffContract(problems: string[]) {
  if (problems.length) throw new Error(`off the contract: ${problems.join("; ")}`);
}

export async function openPage(server: Server, name: string, options: PageOptions = {}) {
  const { snapshot, viewport, fail, hold, menuChoice, reducedMotion, now } = options;
  if (snapshot) refuseOffContract(contractProblems(contract, { snapshot }));
  const session = new Session(inject("browsers")[reducedMotion ?? "reduce"]);
  const size = viewport ?? { width: 480, height: 640 };
  await session.viewport(size.width, size.height);
  const query = await server.bridge({ snapshot: snapshot ?? null, fail, hold, menuChoice, now, contract });
  await session.go(`${server.origin}/${name}.html?${query}`);
  const page = new Page(session, artifacts);
  const emit = (event: string, payload: unknown) => {
    refuseOffContract(contractProblems(contract, { event, payload }));
    return page.evaluate(([e, p]) => window.__zolvik_event!(e as string, p), [event, payload] as const);
  };
  return {
    page,
    /** Uncaught errors and logged errors in the page so far. */
    problems: () => page.evaluate(() => window.__problems),
    calls: () => page.evaluate(() => window.__calls),
    commands: async (cmd: string) => (await page.evaluate(() => window.__calls)).filter((c) => c.cmd === cmd).map((c) => c.args),
    clearCalls: () => page.evaluate(() => void (window.__calls.length = 0)),
    /** Takes what the content security policy refused so far, which `close` then no longer fails on. */
    takeRefused: () => page.evaluate(() => window.__refused.splice(0)),
    emit,
    setState: async (next: object) => {
      await page.evaluate((s) => void (window.__snapshot = s), next);
      await emit("zolvik://state", next);
    },
    // Effects (subscriptions starting and ending) run after the next frame, not with the render: wait
    // for that frame and for the task the effects were queued in.
    settle: () => page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)))),
    setMenuChoice: (id: string | null) => page.evaluate((c) => void (window.__menuChoice = c), id),
    shot: (file: string) => page.shot(file),
    /** Leaves the page; fails when it sent anything the contract does not allow or tried anything the policy refused. */
    close: async () => {
      const violations = await page.evaluate(() => window.__violations);
      const refused = await page.evaluate(() => window.__refused);
      await session.go("about:blank");
      refuseOffContract(violations);
      if (refused.length) throw new Error(`refused by the content security policy: ${refused.join("; ")}`);
    },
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

/** Serves the built pages for the test file that calls it; answers the page opener those tests use. */
export function pagesUnderTest(name: string) {
  let server: Server | undefined;
  beforeAll(async () => {
    server = await startServer();
  });
  afterAll(async () => {
    await server?.close();
  });
  return (options: PageOptions = {}) => openPage(server!, name, options);
}
