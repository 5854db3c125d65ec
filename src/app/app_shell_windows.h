#pragma once

#include "state/shell_windows.h"

namespace zolvik {

//! The shell's own windows and indicators, for the application handle's `windows`.
ShellWindows& app_shell_windows();

}  // namespace zolvik
