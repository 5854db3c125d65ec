import { defineConfig } from "vitest/config";

// Rendered-page tests: the built pages in WebKitGTK against a fake native bridge.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.page.ts"],
    globalSetup: ["tests/pages/browsers.ts"],
    environment: "node",
    testTimeout: 20000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
