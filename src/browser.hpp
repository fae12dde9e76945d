#pragma once

#include <string>

#include "error.hpp"

namespace tolvera {

inline constexpr const char* kBrowserFailed = "browser could not be opened";

// Opens `url` in the system's default browser, exactly as given. The URL is handed to the
// platform as one argument and never passes through a shell. Platform unit: browser_linux.cpp,
// browser_windows.cpp.
Status openSystemBrowser(const std::string& url);

}  // namespace tolvera
