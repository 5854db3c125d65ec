import { expect, it } from "vitest";
import { decodeGrid, GridFeed } from "./grid";

it.each([
  { name: "a whole grid", bytes: Uint8Array.from({ length: 16000 }, (_, i) => i % 256) },
  { name: "a short grid", bytes: Uint8Array.from([0, 255, 7]) },
  { name: "nothing", bytes: new Uint8Array(0) },
])("decodes $name byte for byte", ({ bytes }) => {
  expect(decodeGrid(Buffer.from(bytes).toString("base64"))).toEqual(bytes);
});

it("decodes text that is not base64 as an empty grid", () => {
  expect(decodeGrid("not base64!")).toEqual(new Uint8Array(0));
});

const whole = (bytes: number[]) => ({ atMs: 0, luma: Buffer.from(Uint8Array.from(bytes)).toString("base64") });
const unchanged = { atMs: 0, unchanged: true };

it.each([
  { name: "a whole grid is its bytes", events: [whole([1, 2])], expected: [[1, 2]] },
  { name: "unchanged repeats the last whole grid", events: [whole([1]), unchanged, unchanged], expected: [[1], [1], [1]] },
  { name: "unchanged follows a newer whole grid", events: [whole([1]), whole([9]), unchanged], expected: [[1], [9], [9]] },
  { name: "unchanged before any whole grid gives nothing", events: [unchanged, whole([4]), unchanged], expected: [null, [4], [4]] },
  { name: "unchanged other than true gives nothing", events: [whole([1]), { atMs: 0, unchanged: "yes" }], expected: [[1], null] },
  { name: "an event that is no object gives nothing", events: [whole([1]), null, 7], expected: [[1], null, null] },
])("feed: $name", ({ events, expected }) => {
  const feed = new GridFeed();
  expect(events.map((e) => feed.receive(e)).map((g) => (g ? Array.from(g) : null))).toEqual(expected);
});
