#pragma once

// The web view's part of the report for support: the failures the companion kept, whether it
// turned the GPU off, where the runtime writes its crash dumps, and whatever overrides the
// runtime's defaults for this program (WEBVIEW2_* environment variables, the WebView2 policies in
// HKLM and HKCU). Values that may carry a secret (browser arguments) are written without them.

#include <filesystem>
#include <string>
#include <vector>

#include "app/diagnose.hpp"

namespace tolvera::win32shell {

// The folder the program asks the runtime to keep its profile in: in the user's local
// application data, since the program's own folder may not be writable.
std::filesystem::path webViewUserDataFolder();

// Browser arguments with every value left out ("--proxy-server=…"): a proxy's password or a
// token may be among them.
std::string argumentsWithoutValues(const std::string& arguments);

std::vector<ReportLine> webViewDiagnoseFacts();

}  // namespace tolvera::win32shell
