// WebKitGTK, the engine the shell draws its pages with, driven through its own WebDriver
// (WebKitWebDriver) on a private X server, spoken to in plain W3C WebDriver over HTTP.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const DRIVER = process.env.WEBKIT_WEBDRIVER ?? "WebKitWebDriver";
const BROWSER = process.env.WEBKIT_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const START_MS = 20000;

export type Motion = "reduce" | "no-preference";

/** An error WebDriver answered with: its W3C error code and message. */
export class DriverError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(`${code}: ${message}`);
  }
}

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => ok(port));
    });
  });
}

function sleep(ms: number) {
  return new Promise((ok) => setTimeout(ok, ms));
}

/** Starts Xvfb on the first free display number it finds itself; answers the display name. */
async function startX(): Promise<{ process: ChildProcess; display: string }> {
  const x = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise<string>((ok, fail) => {
    let text = "";
    const timer = setTimeout(() => fail(new Error("Xvfb did not report a display")), START_MS);
    x.once("exit", (code) => fail(new Error(`Xvfb ended with ${code}`)));
    x.stdio[3]!.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) {
        clearTimeout(timer);
        ok(`:${text.trim()}`);
      }
    });
  });
  return { process: x, display };
}

/** GTK's own setting decides what the page's `prefers-reduced-motion` reports. */
async function motionConfig(root: string, motion: Motion): Promise<string> {
  const dir = join(root, motion);
  await mkdir(join(dir, "gtk-3.0"), { recursive: true });
  await writeFile(join(dir, "gtk-3.0", "settings.ini"), `[Settings]\ngtk-enable-animations=${motion === "reduce" ? "false" : "true"}\n`);
  return dir;
}

/** A WebKitWebDriver of its own for one browser (it serves one session at a time); answers the session's address. */
async function startWebDriver(display: string, configHome: string) {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`], {
    env: { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: configHome },
    stdio: "ignore",
  });
  const base = `http://127.0.0.1:${port}`;
  const until = Date.now() + START_MS;
  for (;;) {
    try {
      if ((await fetch(`${base}/status`)).ok) break;
    } catch {
      // not listening yet
    }
    if (driver.exitCode !== null) throw new Error(`${DRIVER} ended with ${driver.exitCode}`);
    if (Date.now() > until) throw new Error(`${DRIVER} did not answer on port ${port}`);
    await sleep(50);
  }
  const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] } } };
  const reply = (await call(`${base}/session`, "POST", { capabilities })) as { sessionId: string };
  const url = `${base}/session/${reply.sessionId}`;
  return {
    url,
    async close() {
      await call(url, "DELETE").catch(() => {});
      driver.kill();
    },
  };
}

export type Browsers = Record<Motion, string>;

/** One X server and one browser per motion preference; answers each browser's session address. */
export async function startBrowsers(): Promise<{ sessions: Browsers; close: () => Promise<void> }> {
  const root = await mkdtemp(join(tmpdir(), "zolvik-webkit-"));
  const x = await startX();
  const motions: Motion[] = ["reduce", "no-preference"];
  const started = await Promise.allSettled(motions.map(async (m) => startWebDriver(x.display, await motionConfig(root, m))));
  const close = async () => {
    for (const browser of started) if (browser.status === "fulfilled") await browser.value.close();
    x.process.kill();
    await rm(root, { recursive: true, force: true });
  };
  const failed = started.find((b) => b.status === "rejected");
  if (failed) {
    await close();
    throw failed.reason;
  }
  const urls = started.map((b) => (b as PromiseFulfilledResult<{ url: string }>).value.url);
  return { sessions: { reduce: urls[0], "no-preference": urls[1] }, close };
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export type ElementRef = { [ELEMENT]: string };

/** One browser window and the W3C commands the page tests use. */
export class Session {
  private chrome: { width: number; height: number } | null = null;

  constructor(private readonly url: string) {}

  private send(path: string, method = "GET", body?: unknown) {
    return call(this.url + path, method, body);
  }

  /** Makes the page's viewport this size, whatever the window's own toolbar takes. */
  async viewport(width: number, height: number) {
    if (!this.chrome) {
      const rect = (await this.send("/window/rect")) as { width: number; height: number };
      const inner = (await this.execute("return [innerWidth, innerHeight]")) as [number, number];
      this.chrome = { width: rect.width - inner[0], height: rect.height - inner[1] };
    }
    await this.send("/window/rect", "POST", { width: width + this.chrome.width, height: height + this.chrome.height });
  }

  go(url: string) {
    return this.send("/url", "POST", { url });
  }

  /** Runs a function body in the page; a promise it returns is awaited. */
  execute(script: string, args: unknown[] = []) {
    return this.send("/execute/sync", "POST", { script, args });
  }

  click(element: ElementRef) {
    return this.send(`/element/${element[ELEMENT]}/click`, "POST", {});
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.send("/screenshot")) as string, "base64");
  }
}

async function call(url: string, method: string, body?: unknown): Promise<unknown> {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? undefined : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = (await response.json()) as { value: unknown };
  const value = reply.value as { error?: string; message?: string } | null;
  if (!response.ok || (value && typeof value === "object" && typeof value.error === "string")) {
    throw new DriverError(value?.error ?? String(response.status), value?.message ?? "");
  }
  return reply.value;
}
