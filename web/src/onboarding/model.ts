import type { Snapshot } from "../shared/protocol";

export type StepAction = "request_mic" | "request_screen" | "relaunch" | "sign_in";

export interface Step {
  title: string;
  reason: string | null;
  done: boolean;
  doneLabel: string;
  actionText: string;
  action: StepAction;
  /** The active step's action is drawn as the main thing to do, unless it only opens the settings. */
  highlightable: boolean;
  disabled: boolean;
  hint: string | null;
}

export type ScreenState = "allow" | "settings" | "relaunch";

export function screenState(s: Snapshot): ScreenState {
  if (!s.screenRequested) return "allow";
  return s.relaunchDue ? "relaunch" : "settings";
}

export function steps(s: Snapshot): Step[] {
  const micDenied = s.micPermission === "denied";
  const micDone = s.micPermission === "granted";
  const screen = screenState(s);
  const list: Step[] = [
    {
      title: "Microphone",
      reason: "So Zolvik can hear you.",
      done: micDone,
      doneLabel: "Allowed",
      actionText: micDenied ? "Open Settings" : "Allow",
      action: "request_mic",
      highlightable: !micDenied,
      disabled: false,
      hint: !micDone && micDenied ? "Turn on Zolvik under Microphone." : null,
    },
    {
      title: "Screen Recording",
      reason: "So Zolvik sees what you show it, only while you record.",
      done: s.screenPermission,
      doneLabel: "Allowed",
      actionText: screen === "allow" ? "Allow" : screen === "settings" ? "Open Settings" : "Relaunch",
      action: screen === "relaunch" ? "relaunch" : "request_screen",
      highlightable: true,
      disabled: false,
      hint: s.screenPermission
        ? null
        : screen === "settings"
          ? "Turn on Zolvik, then come back here."
          : screen === "relaunch"
            ? "Relaunch Zolvik to finish."
            : null,
    },
  ];
  if (s.accountsEnabled === true) {
    const signedIn = s.account !== null;
    list.push({
      title: signedIn ? s.account!.email : "Your Zolvik account",
      reason: signedIn ? null : "Sign in once in your browser.",
      done: signedIn,
      doneLabel: "Signed in",
      actionText: s.signingIn ? "Waiting…" : "Sign in",
      action: "sign_in",
      highlightable: true,
      disabled: s.signingIn,
      hint: null,
    });
  }
  return list;
}

/** Index of the first step not done, or -1 when every step is done. */
export const activeStep = (list: Step[]) => list.findIndex((step) => !step.done);
