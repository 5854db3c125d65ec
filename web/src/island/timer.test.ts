import { expect, it } from "vitest";
import { timerText } from "./timer";

it.each([
  { name: "not started yet", now: 5000, startedAt: null, capMs: 600_000, expected: { text: "0:00", late: false } },
  { name: "running", now: 75_000, startedAt: 0, capMs: 600_000, expected: { text: "1:15", late: false } },
  { name: "61 s left still shows the elapsed time", now: 539_000, startedAt: 0, capMs: 600_000, expected: { text: "8:59", late: false } },
  { name: "exactly one minute left", now: 540_000, startedAt: 0, capMs: 600_000, expected: { text: "1:00 left", late: true } },
  { name: "59 s left", now: 541_000, startedAt: 0, capMs: 600_000, expected: { text: "0:59 left", late: true } },
  { name: "past the cap", now: 700_000, startedAt: 0, capMs: 600_000, expected: { text: "0:00 left", late: true } },
])("$name", ({ now, startedAt, capMs, expected }) => {
  expect(timerText(now, startedAt, capMs)).toEqual(expected);
});
