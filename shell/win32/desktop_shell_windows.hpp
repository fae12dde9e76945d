#pragma once

// The program's Win32 shell parts: the WebView2 host, and the page's calls going to the bound
// companion's operations. The tests' harness starts from the same parts and swaps what it stands in for.

#include "win32_shell.hpp"

namespace tolvera::win32shell {

ShellParts programShellParts();

}  // namespace tolvera::win32shell
