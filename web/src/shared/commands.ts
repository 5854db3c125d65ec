// One wrapper per command the pages use; each returns the pending reply.
import { invoke } from "./host";
import type { PointerSample } from "./protocol";

export const getSnapshot = () => invoke("get_snapshot", {});
export const selectMic = (name: string | null) => invoke("select_mic", { name });
export const startRecording = () => invoke("start_recording", {});
export const cancelCountdown = () => invoke("cancel_countdown", {});
export const confirmRecording = () => invoke("confirm_recording", {});
export const stopRecording = () => invoke("stop_recording", {});
export const signIn = () => invoke("sign_in", {});
export const signOut = () => invoke("sign_out", {});
export const openZolvik = () => invoke("open_zolvik", {});
export const openLink = (url: string) => invoke("open_link", { url });
export const copyUrl = () => invoke("copy_url", {});
export const dismiss = () => invoke("dismiss", {});
export const resizeIsland = (width: number, height: number) => invoke("resize_island", { width, height });
export const quit = () => invoke("quit", {});
export const openScreenSettings = () => invoke("open_screen_settings", {});
export const requestMic = () => invoke("request_mic", {});
export const requestScreen = () => invoke("request_screen", {});
export const relaunch = () => invoke("relaunch", {});
export const setHotkey = (on: boolean) => invoke("set_hotkey", { on });
export const setOpenAtLogin = (on: boolean) => invoke("set_open_at_login", { on });
export const finishOnboarding = () => invoke("finish_onboarding", {});
export const setMicPreview = (on: boolean) => invoke("set_mic_preview", { on });
export const resizePopover = (height: number) => invoke("resize_popover", { height });
export const popoverMenuOpen = (open: boolean) => invoke("popover_menu_open", { open });
export const captureFrame = (atMs: number, live: boolean, reason: string) =>
  invoke("capture_frame", { atMs, live, reason });
export const postSignal = (kind: string, tMs: number, tEndMs: number, payload: Record<string, unknown>) =>
  invoke("post_signal", { kind, tMs, tEndMs, payload });
export const postPointer = (samples: PointerSample[]) => invoke("post_pointer", { samples });
export const detectorFlushed = () => invoke("detector_flushed", {});

/** For fire-and-forget calls: a failure shows up through the next snapshot, not here. */
export function ignore(reply: Promise<unknown>): void {
  reply.catch(() => {});
}
