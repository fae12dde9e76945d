#pragma once

#include <windows.h>

namespace tolvera::win32shell {

// Logical pixels (those of a screen at 100 %) on a screen of `dpi`.
inline int scaled(int logical, UINT dpi) { return MulDiv(logical, int(dpi), USER_DEFAULT_SCREEN_DPI); }

}  // namespace tolvera::win32shell
