import { describe, expect, it } from "vitest";
import { ISLAND, PanelSizer, panelSize, type Size } from "./panelSize";

describe("panelSize", () => {
  it.each([
    { name: "pill only", layout: { rowWidth: 250, drawerOpen: false, drawerHeight: 0, strip: false }, size: { width: 282, height: 82 } },
    { name: "with a strip, narrow row", layout: { rowWidth: 250, drawerOpen: false, drawerHeight: 0, strip: true }, size: { width: 352, height: 111 } },
    { name: "with a strip, wide row", layout: { rowWidth: 410, drawerOpen: false, drawerHeight: 0, strip: true }, size: { width: 442, height: 111 } },
    { name: "drawer open", layout: { rowWidth: 250, drawerOpen: true, drawerHeight: 120, strip: false }, size: { width: 432, height: 202 } },
    { name: "drawer closed ignores its height", layout: { rowWidth: 250, drawerOpen: false, drawerHeight: 120, strip: false }, size: { width: 282, height: 82 } },
  ])("$name", ({ layout, size }) => {
    expect(panelSize(layout)).toEqual(size);
  });

  it("pins its measures", () => {
    expect(ISLAND).toEqual({
      spaceAbove: 16,
      barHeight: 48,
      spaceBelow: 18,
      spaceBeside: 16,
      stripHeight: 29,
      stripMinWidth: 320,
      drawerWidth: 400,
      shrinkDelayMs: 320,
    });
  });
});

/** Manual timers: the test moves the clock. */
function harness() {
  const sent: [number, Size][] = [];
  let now = 0;
  const timers: { at: number; run: () => void; id: number }[] = [];
  let nextId = 1;
  const sizer = new PanelSizer((size) => sent.push([now, size]), {
    set: (run, ms) => {
      timers.push({ at: now + ms, run, id: nextId });
      return nextId++;
    },
    clear: (id) => {
      const i = timers.findIndex((t) => t.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const advance = (ms: number) => {
    const until = now + ms;
    for (let due; (due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0]); ) {
      timers.splice(timers.indexOf(due), 1);
      now = due.at;
      due.run();
    }
    now = until;
  };
  return { sizer, sent, advance };
}

const closed = { width: 282, height: 82 };
const open = { width: 432, height: 202 };

describe("PanelSizer", () => {
  it("grows at once and shrinks 320 ms later", () => {
    const { sizer, sent, advance } = harness();
    sizer.target(closed);
    sizer.target(open);
    advance(100);
    sizer.target(closed);
    advance(319);
    expect(sent).toEqual([[0, closed], [0, open]]);
    advance(1);
    expect(sent).toEqual([[0, closed], [0, open], [420, closed]]);
  });

  it("sends nothing when the drawer reopens within the 320 ms", () => {
    const { sizer, sent, advance } = harness();
    sizer.target(open);
    sizer.target(closed);
    advance(200);
    sizer.target(open);
    advance(1000);
    expect(sent).toEqual([[0, open]]);
  });

  it("grows the larger dimension at once and shrinks the other later", () => {
    const { sizer, sent, advance } = harness();
    sizer.target({ width: 400, height: 82 });
    sizer.target({ width: 300, height: 111 });
    advance(320);
    expect(sent).toEqual([
      [0, { width: 400, height: 82 }],
      [0, { width: 400, height: 111 }],
      [320, { width: 300, height: 111 }],
    ]);
  });

  it("repeats nothing for the same size", () => {
    const { sizer, sent } = harness();
    sizer.target(closed);
    sizer.target({ ...closed });
    expect(sent).toHaveLength(1);
  });

  it("cancels a pending shrink when stopped and sends the next first size at once", () => {
    const { sizer, sent, advance } = harness();
    sizer.target(open);
    sizer.target(closed);
    sizer.stop();
    advance(1000);
    sizer.target({ width: 200, height: 82 });
    expect(sent).toEqual([[0, open], [1000, { width: 200, height: 82 }]]);
  });
});
