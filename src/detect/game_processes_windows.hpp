#pragma once

// The parts of the Windows process discovery that run without PowerShell: its path, its
// arguments and the decoding of its answer. Windows build only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvera::win {

// One line: UTF-8 output, the three game image names from the process class of the management
// instrumentation, stop on any error, a compact JSON array (empty when no game runs).
inline constexpr std::string_view kProcessScript =
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); $p=@(Get-CimInstance Win32_Process -Filter "
    "\"Name='Warcraft III.exe' OR Name='WarcraftIII.exe' OR Name='war3.exe'\""
    " -ErrorAction Stop | Select-Object ProcessId,ExecutablePath,CommandLine); ConvertTo-Json -InputObject $p -Compress";

// systemRoot + "\System32\WindowsPowerShell\v1.0\powershell.exe".
std::string powerShellPath(std::string_view systemRoot);
std::vector<std::string> powerShellArguments();

struct ListedProcess {
    std::int64_t ProcessId = 0;
    std::string ExecutablePath;
    std::string CommandLine;
};

// PowerShell's answer without a leading byte order mark, decoded leniently: missing or null keys
// stay empty or 0. A decoding failure carries the decoder's own text.
Result<std::vector<ListedProcess>> decodeProcessList(std::string_view output);

}  // namespace tolvera::win
