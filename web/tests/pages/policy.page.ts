import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, snapshotOf, startServer } from "./harness";

let server: Awaited<ReturnType<typeof startServer>>;
beforeAll(async () => {
  server = await startServer();
});
afterAll(async () => {
  await server.close();
});

// The pages talk to the program only through the native bridge: even their own origin, which serves
// them, answers no request a page makes by itself.
describe("the pages' content security policy", () => {
  it.each(["popover", "island", "onboarding"])("refuses a network request from the %s page", async (name) => {
    const p = await openPage(server, name, { snapshot: snapshotOf() });
    const outcome = await p.page.evaluate(() =>
      fetch("/popover.html").then(
        (response) => `answered ${response.status}`,
        (error: unknown) => `failed: ${String(error)}`,
      ),
    );
    expect(outcome).toMatch(/^failed: /);
    expect(await p.takeRefused()).toEqual([expect.stringMatching(/^connect-src http:\/\/127\.0\.0\.1:\d+\/popover\.html$/)]);
    await p.close();
  });
});
