#pragma once

#include <string>

namespace zolvik {

//! The recording shortcut as the shortcut service parses it, and as the person sees it.
inline constexpr const char* kRecordingShortcut = "Alt+Shift+R";
inline constexpr const char* kRecordingShortcutLabel = "Alt+Shift+R";
inline constexpr const char* kEscapeShortcut = "Escape";

//! What `hotkey.error` says when the recording shortcut could not be registered.
std::string hotkey_taken_sentence();

}  // namespace zolvik
