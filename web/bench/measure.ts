// Prints the detector's cost per grid in WebKitGTK (the engine the shell draws its pages with) and the compressed size of the built pages.
// Run with `npm run measure` after `npm run build`.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, gzipSync } from "node:zlib";
import { build } from "esbuild";
import { Session, startBrowsers } from "../tests/pages/webkit";

const here = import.meta.dirname;
const dist = resolve(here, "../dist");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const all = files(dist);
const sizes = all.map((path) => {
  const bytes = readFileSync(path);
  return { path: path.slice(dist.length), raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length, brotli: brotliCompressSync(bytes).length };
});
const total = (key: "raw" | "gzip" | "brotli") => sizes.reduce((sum, s) => sum + s[key], 0);
for (const s of sizes) console.log(`${s.path.padEnd(40)} ${String(s.raw).padStart(7)} raw ${String(s.gzip).padStart(6)} gzip ${String(s.brotli).padStart(6)} brotli`);
console.log(`all pages: ${total("raw")} bytes raw, ${total("gzip")} gzip, ${total("brotli")} brotli (each file compressed alone)`);

const bundle = await build({ entryPoints: [join(here, "detectorStep.ts")], bundle: true, write: false, format: "iife", target: "es2022" });
const browsers = await startBrowsers();
try {
  const page = new Session(browsers.sessions.reduce);
  await page.go("about:blank");
  const result = (await page.execute(`${bundle.outputFiles[0].text}; return window.measureDetector(1000);`)) as {
    stepMs: number;
    stepWithDecodeMs: number;
    steps: number;
    posts: number;
  };
  console.log(
    `detector step on a 160 x 100 grid in WebKitGTK: ${(result.stepMs * 1000).toFixed(1)} us ` +
      `(${(result.stepWithDecodeMs * 1000).toFixed(1)} us with the base64 decode), ${result.steps} grids, ${result.posts} posts`,
  );
} finally {
  await browsers.close();
}
