import { describe, expect, it } from "vitest";
import { Ticker, tidy } from "./ticker";

describe("tidy", () => {
  it.each([
    ["  hello \n\t world  ", "hello world"],
    ["", ""],
    ["x".repeat(300), "x".repeat(240)],
    [`${"a".repeat(100)}${"b".repeat(200)}`, `${"a".repeat(40)}${"b".repeat(200)}`],
  ])("%j", (text, expected) => {
    expect(tidy(text)).toBe(expected);
  });
});

describe("Ticker", () => {
  it("shows the last 240 characters of the final text, the partial after it, and drops the partial on the next final", () => {
    const ticker = new Ticker();
    const long = "w".repeat(300);
    expect(ticker.line()).toBe("");
    expect(ticker.finalText(long)).toBe("w".repeat(240));
    expect(ticker.partialText("and then")).toBe(`${"w".repeat(231)} and then`);
    expect(ticker.finalText("done.")).toBe(`${"w".repeat(234)} done.`);
  });

  it("joins final pieces with one space", () => {
    const ticker = new Ticker();
    ticker.finalText(" Open the ");
    expect(ticker.finalText("  settings page ")).toBe("Open the settings page");
    expect(ticker.partialText("")).toBe("Open the settings page");
  });
});
