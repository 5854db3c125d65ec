import { expect, it } from "vitest";
import { formatClock } from "./clock";

it.each([
  [0, "0:00"],
  [-1, "0:00"],
  [-61_000, "0:00"],
  [999, "0:00"],
  [59_999, "0:59"],
  [61_000, "1:01"],
  [600_000, "10:00"],
  [3_600_000, "60:00"],
])("formatClock(%d) is %s", (ms, text) => {
  expect(formatClock(ms)).toBe(text);
});
