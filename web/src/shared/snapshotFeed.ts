import { getSnapshot } from "./commands";
import { listen } from "./host";
import type { Snapshot } from "./protocol";

/**
 * Keeps a copy of the snapshot from both the state event and the get_snapshot reply. Nothing is
 * compared: whichever arrives last wins, because both come from the same publisher and the newest
 * delivery is the newest state. Returns the operation that stops watching.
 */
export function watchSnapshot(onSnapshot: (snapshot: Snapshot) => void): () => void {
  let mounted = true;
  // A reply without a value (a bridge that answers nothing) must not wipe a copy an event brought.
  const take = (snapshot: unknown) => {
    if (mounted && snapshot !== null && typeof snapshot === "object") onSnapshot(snapshot as Snapshot);
  };
  let unlisten: (() => void) | null = null;
  listen("zolvik://state", take).then(
    (stop) => {
      if (mounted) unlisten = stop;
      else stop();
    },
    () => {},
  );
  getSnapshot().then(take, () => {});
  return () => {
    mounted = false;
    unlisten?.();
  };
}
