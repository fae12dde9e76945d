#pragma once

// Where the page lives inside the web view: a fixed https origin under the reserved .invalid
// domain, which no name server answers, so only the program's own files can ever appear there.

#include <optional>
#include <string>
#include <string_view>

#include "app/page_assets.hpp"

namespace tolvera::win32shell {

inline constexpr std::string_view kPageOrigin = "https://app.tolvera.invalid";

// The path (with query) of an address on the page origin ("/" for the origin itself), or nothing
// for any other address.
inline std::optional<std::string> pagePathOf(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return std::nullopt;
    std::string_view rest = uri.substr(kPageOrigin.size());
    if (rest.empty()) return std::string("/");
    if (rest.front() == '/') return std::string(rest);
    if (rest.front() == '?' || rest.front() == '#') return "/" + std::string(rest);
    return std::nullopt;  // "https://app.tolvera.invalid.example" or a port or user part
}

}  // namespace tolvera::win32shell
