import { useEffect } from "preact/hooks";
import {
  captureFrame,
  detectorFlushed,
  ignore,
  listen,
  postPointer,
  postSignal,
} from "../shared/useSnapshot";
import { decodeGrid } from "./detector/grid";
import { ScreenChangeDetector } from "./detector/screenChangeDetector";

const detector = new ScreenChangeDetector({
  postSignal: (kind, tMs, tEndMs, payload) => ignore(postSignal(kind, tMs, tEndMs, payload)),
  postPointer: (samples) => ignore(postPointer(samples)),
  captureFrame: (atMs, live, reason) => ignore(captureFrame(atMs, live, reason)),
  flushed: () => ignore(detectorFlushed()),
});

/** Runs the detector while `active`; a new activation starts it afresh, leaving it ends without a flush. */
export function useDetector(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    detector.reset();
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (stop: Promise<() => void>) =>
      stop.then((end) => (live ? stops.push(end) : end()), () => {});
    keep(
      listen("zolvik://grid", (grid) => {
        if (grid && typeof grid.luma === "string" && typeof grid.atMs === "number") {
          detector.sample(decodeGrid(grid.luma), grid.atMs);
        }
      }),
    );
    keep(
      listen("zolvik://transcript", (piece) => {
        if (piece && typeof piece.text === "string" && typeof piece.atMs === "number") {
          detector.noteTranscript(piece.text, piece.atMs);
        }
      }),
    );
    keep(listen("zolvik://detector-flush", () => detector.flush()));
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, [active]);
}
