// The pages' only link to the native shell: one message channel for commands (with replies) and one
// global function through which the shell delivers events.
import type { Commands, EventName, Events, MenuAnchor, MenuItem, MotionScene, ShellCommands } from "./protocol";

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zolvik?: MessageHandler } };
    __zolvik_event?: (name: string, payload: unknown) => void;
  }
}

// The same code runs in the webview and under the unit tests, where there is no `window`.
const page = globalThis as unknown as Window;

type AllCommands = Commands & ShellCommands;

function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Invokes a command by name with named arguments; rejects with the error text of a failure. */
export async function invoke<K extends keyof AllCommands>(
  cmd: K,
  args: AllCommands[K][0],
): Promise<AllCommands[K][1]> {
  const handler = page.webkit?.messageHandlers?.zolvik;
  if (!handler) throw "the native bridge is not available";
  try {
    return (await handler.postMessage({ cmd, args: args as Record<string, unknown> })) as AllCommands[K][1];
  } catch (reason) {
    throw errorText(reason);
  }
}

const listeners = new Map<string, Set<(payload: unknown) => void>>();

page.__zolvik_event = (name, payload) => {
  const set = listeners.get(name);
  if (!set) return;
  // A handler may unsubscribe while we deliver; iterate over a copy.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`handler of ${name} failed`, error);
    }
  }
};

/** Subscribes to an event; resolves with the operation that ends the subscription. */
export function listen<E extends EventName>(name: E, handler: (payload: Events[E]) => void): Promise<() => void> {
  const wrapped = handler as (payload: unknown) => void;
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(wrapped);
  return Promise.resolve(() => {
    listeners.get(name)?.delete(wrapped);
  });
}

export const appVersion = () => invoke("shell:app_version", {});
export const popupMenu = (items: MenuItem[], at: MenuAnchor) => invoke("shell:menu_popup", { items, at });
export const startDragging = () => invoke("shell:start_dragging", {});
export const drawMotion = (scene: MotionScene) => invoke("shell:draw_motion", scene);
