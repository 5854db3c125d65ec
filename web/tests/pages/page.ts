// The page as the tests handle it: elements found by CSS or by role and accessible name, read and
// clicked in the browser. A lookup that should find one element waits for it and refuses several.
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { DriverError, type ElementRef, type Session } from "./webkit";

/** Every page test waits at most this long for anything. */
export const DEADLINE_MS = 5000;

type Name = string | RegExp;
type Step = { css: string } | { role: string; name: { source: string; flags: string } | { text: string } | null } | { nth: number };

// Runs in the page: the elements a chain of steps finds, in document order.
function find(steps: Step[]): Element[] {
  const norm = (text: string) => text.replace(/\s+/g, " ").trim();
  const hidden = (e: Element) =>
    e.closest("[aria-hidden=true]") !== null || e.getClientRects().length === 0 || getComputedStyle(e).visibility === "hidden";
  const roleOf = (e: Element) => {
    const own = e.getAttribute("role");
    if (own) return own.split(" ")[0];
    const tag = e.tagName.toLowerCase();
    if (tag === "button") return "button";
    if (tag === "select") return "combobox";
    if (tag === "a" && e.hasAttribute("href")) return "link";
    return "";
  };
  const labelled = (e: Element) => {
    const ids = e.getAttribute("aria-labelledby");
    if (ids) return ids.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
    const label = e.getAttribute("aria-label");
    if (label && label.trim()) return label;
    const labels = (e as HTMLInputElement).labels;
    if (labels && labels.length) return [...labels].map((l) => l.textContent ?? "").join(" ");
    if (e.tagName === "SELECT") return e.getAttribute("title") ?? "";
    return e.textContent || e.getAttribute("title") || "";
  };
  let found: Element[] = [document.documentElement];
  let top = true;
  for (const step of steps) {
    if ("nth" in step) {
      const one = found.at(step.nth);
      found = one ? [one] : [];
      continue;
    }
    const scope = top ? [document] : found;
    const all = new Set<Element>();
    for (const root of scope) {
      for (const e of root.querySelectorAll("css" in step ? step.css : "*")) all.add(e);
    }
    found = [...all];
    if ("role" in step) {
      const { name } = step;
      found = found.filter((e) => {
        if (roleOf(e) !== step.role || hidden(e)) return false;
        if (!name) return true;
        const text = norm(labelled(e));
        return "text" in name ? text.toLowerCase().includes(norm(name.text).toLowerCase()) : new RegExp(name.source, name.flags).test(text);
      });
    }
    top = false;
  }
  return found;
}

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

export class Page {
  constructor(
    readonly session: Session,
    private readonly artifacts: string,
  ) {}

  locator(css: string): Locator {
    return new Locator(this, [{ css }]);
  }

  getByRole(role: string, options: { name?: Name } = {}): Locator {
    return new Locator(this, [{ role, name: nameStep(options.name) }]);
  }

  /** Runs `fn` in the page with `arg` (plain data); answers what it returns, awaited. */
  async evaluate<A, R>(fn: (arg: A) => R, arg?: A): Promise<Awaited<R>> {
    return (await this.session.execute(`return (${fn.toString()})(arguments[0]);`, [arg ?? null])) as Awaited<R>;
  }

  waitForTimeout(ms: number) {
    return sleep(ms);
  }

  /** Saves what the window shows under the tests' artifacts. */
  async shot(file: string) {
    await mkdir(this.artifacts, { recursive: true });
    await writeFile(join(this.artifacts, `${file}.png`), await this.session.screenshot());
  }

  /** Runs `op` on every element `steps` find, in the page. */
  onAll<R>(steps: Step[], op: (elements: Element[], arg: unknown) => R, arg: unknown = null): Promise<R> {
    return this.run(steps, `return (${op.toString()})(all, arg);`, arg) as Promise<R>;
  }

  /** Runs a function body in the page with `all` (the elements `steps` find) and `arg`. */
  run(steps: Step[], body: string, arg: unknown): Promise<unknown> {
    const script = `const all = (${find.toString()})(arguments[0]); const arg = arguments[1]; ${body}`;
    return this.session.execute(script, [steps, arg]);
  }
}

function nameStep(name: Name | undefined) {
  if (name === undefined) return null;
  return typeof name === "string" ? { text: name } : { source: name.source, flags: name.flags };
}

type Box = { x: number; y: number; width: number; height: number };

export class Locator {
  constructor(
    private readonly page: Page,
    private readonly steps: Step[],
  ) {}

  locator(css: string): Locator {
    return new Locator(this.page, [...this.steps, { css }]);
  }

  nth(index: number): Locator {
    return new Locator(this.page, [...this.steps, { nth: index }]);
  }

  first(): Locator {
    return this.nth(0);
  }

  count(): Promise<number> {
    return this.page.onAll(this.steps, (all) => all.length);
  }

  allTextContents(): Promise<string[]> {
    return this.page.onAll(this.steps, (all) => all.map((e) => e.textContent ?? ""));
  }

  /** Runs `fn` in the page on every element this finds (none is fine). */
  evaluateAll<R>(fn: (elements: Element[]) => R): Promise<R> {
    return this.page.onAll(this.steps, fn);
  }

  allInnerTexts(): Promise<string[]> {
    return this.page.onAll(this.steps, (all) => all.map((e) => (e as HTMLElement).innerText.replace(/\n+$/, "")));
  }

  /**
   * Runs `op` on the one element this finds, waiting for it to appear (and, with `ready`, until it says
   * so); several elements are an error at once.
   */
  private async one<R>(op: (element: Element, arg: unknown) => R, arg: unknown = null, ready?: (element: Element) => boolean): Promise<R> {
    const until = Date.now() + DEADLINE_MS;
    // The page's policy forbids building functions from text there, so the test's functions go in the script.
    const body = `if (all.length !== 1) return { count: all.length };
      if (!(${ready?.toString() ?? "() => true"})(all[0])) return { count: 1, waiting: true };
      return Promise.resolve((${op.toString()})(all[0], arg)).then((value) => ({ count: 1, value }));`;
    for (;;) {
      const reply = (await this.page.run(this.steps, body, arg)) as { count: number; waiting?: boolean; value?: R };
      if (reply.count > 1) throw new Error(`${this.describe()} finds ${reply.count} elements, not one`);
      if (reply.count === 1 && !reply.waiting) return reply.value as R;
      if (Date.now() > until) throw new Error(`timed out waiting for ${this.describe()}${reply.waiting ? " to be ready" : ""}`);
      await sleep(25);
    }
  }

  private describe() {
    return JSON.stringify(this.steps);
  }

  textContent(): Promise<string | null> {
    return this.one((e) => e.textContent);
  }

  // WebKit ends the text of an element whose last child is a block with a line break; the tests read
  // the lines, not where the engine puts that break.
  innerText(): Promise<string> {
    return this.one((e) => (e as HTMLElement).innerText.replace(/\n+$/, ""));
  }

  innerHTML(): Promise<string> {
    return this.one((e) => e.innerHTML);
  }

  getAttribute(name: string): Promise<string | null> {
    return this.one((e, n) => e.getAttribute(n as string), name);
  }

  isDisabled(): Promise<boolean> {
    return this.one((e) => (e as HTMLButtonElement).disabled === true || e.getAttribute("aria-disabled") === "true");
  }

  inputValue(): Promise<string> {
    return this.one((e) => (e as HTMLInputElement).value);
  }

  boundingBox(): Promise<Box | null> {
    return this.one((e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
  }

  evaluate<R>(fn: (element: HTMLElement) => R): Promise<Awaited<R>> {
    return this.one(fn as unknown as (e: Element) => R) as Promise<Awaited<R>>;
  }

  dispatchEvent(type: string, init: Record<string, unknown> = {}): Promise<void> {
    return this.one(
      (e, given) => {
        const [type, init] = given as [string, Record<string, unknown>];
        const options = { bubbles: true, cancelable: true, composed: true, ...init };
        e.dispatchEvent(/^(mouse|click|dblclick|contextmenu)/.test(type) ? new MouseEvent(type, options) : new Event(type, options));
      },
      [type, init],
    );
  }

  /** Chooses an option by its value or label, or by its index, as a person's choice would: input, then change. */
  selectOption(choice: string | { index: number }): Promise<void> {
    return this.one(
      (e, choice) => {
        const select = e as HTMLSelectElement;
        const options = [...select.options];
        const index =
          typeof choice === "string" ? options.findIndex((o) => o.value === choice || o.label === choice) : (choice as { index: number }).index;
        if (index < 0 || index >= options.length) throw new Error(`no option ${JSON.stringify(choice)}`);
        select.selectedIndex = index;
        select.dispatchEvent(new Event("input", { bubbles: true }));
        select.dispatchEvent(new Event("change", { bubbles: true }));
      },
      choice,
    );
  }

  /** A real click through the browser, on an element that is shown and enabled. */
  async click(): Promise<void> {
    const until = Date.now() + DEADLINE_MS;
    for (;;) {
      const element = await this.one(
        (e) => {
          e.scrollIntoView({ block: "nearest", inline: "nearest" });
          return e;
        },
        null,
        (e) => e.getClientRects().length > 0 && !(e as HTMLButtonElement).disabled,
      );
      try {
        await this.page.session.click(element as unknown as ElementRef);
        return;
      } catch (error) {
        const retry = error instanceof DriverError && ["element click intercepted", "element not interactable", "stale element reference"].includes(error.code);
        if (!retry || Date.now() > until) throw error;
        await sleep(25);
      }
    }
  }
}
