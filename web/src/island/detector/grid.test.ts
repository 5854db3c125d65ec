import { expect, it } from "vitest";
import { decodeGrid } from "./grid";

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
