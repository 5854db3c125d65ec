import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const here = import.meta.dirname;

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    // The webview supports module preloading natively; the polyfill would only add script bytes.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        popover: resolve(here, "popover.html"),
        island: resolve(here, "island.html"),
        onboarding: resolve(here, "onboarding.html"),
      },
      output: {
        // Three shared modules the pages preload: the bridge with hooks and the component library,
        // the level bars, and the brand mark.
        manualChunks(id) {
          if (id.includes("/src/shared/Waves") || id.includes("/src/shared/speaking")) return "Waves";
          if (id.includes("/src/shared/Mark")) return "Mark";
          if (id.includes("/src/shared/") || id.includes("/node_modules/preact/")) return "useSnapshot";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
