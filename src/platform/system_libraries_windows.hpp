#pragma once

// The system's libraries other than kernel32 and the C runtime are delay-loaded: each is loaded
// where a call first needs it, from the system's folder only, so that a probe copy or the
// updater's helper never pays for the window, COM, HTTP or certificate libraries. A library or
// function that cannot be had ends the program with its reason told in a Korean message box (and
// on the error stream), never a crash. Windows build only.

#include <string>
#include <vector>

namespace tolvera::platform {

// What the player reads when the system library `library` cannot be loaded for `reason`.
std::string systemLibraryFailedText(const std::string& library, const std::string& reason);
// What the player reads when `library` lacks `function` (a Windows too old for the program).
std::string systemFunctionMissingText(const std::string& library, const std::string& function);

// The file names, in lower case, of the modules loaded in this process now.
std::vector<std::string> loadedModuleNames();

// Tests: writes loadedModuleNames(), one a line, to the file named by TOLVERA_TEST_LOADED_MODULES
// when it is set; the file appears whole or not at all.
void reportLoadedModulesForTesting();

// Tests: replaces how a delay-loaded library is loaded by its name (nullptr: from the system's
// folder again); a null answer with the thread's last error set is a library that cannot be loaded.
using SystemLibraryLoader = void* (*)(const char* name);
void setSystemLibraryLoaderForTesting(SystemLibraryLoader loader);

}  // namespace tolvera::platform
