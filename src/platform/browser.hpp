#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvera {

inline constexpr const char* kBrowserFailed = "browser could not be opened";

// Only web addresses are handed to the system: given a file path or another scheme, the
// platform's opener would start whatever program is registered for it.
inline bool isWebUrl(const std::string& url) {
    auto startsWith = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return startsWith("https://") || startsWith("http://");
}

// Opens `url` in the system's default browser, exactly as given. The URL is handed to the
// platform as one argument and never passes through a shell. Platform unit: browser_linux.cpp,
// browser_windows.cpp.
Status openSystemBrowser(const std::string& url);

}  // namespace tolvera
