#include "app/page_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tolvera {

std::string_view mimeTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".map", "application/json"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (std::ranges::equal(ext, e, [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
            })) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<PageResponse> findPageAsset(std::span<const PageAsset> assets, std::string_view requestPath) {
    auto end = requestPath.find_first_of("?#");
    if (end != std::string_view::npos) requestPath = requestPath.substr(0, end);
    // Only exact names from the table are served, so "..", "%2e" or a doubled slash simply miss.
    if (!requestPath.starts_with('/')) return std::nullopt;
    std::string_view name = requestPath.substr(1);
    if (name.empty()) name = "index.html";
    for (const auto& a : assets) {
        if (a.path == name) return PageResponse{&a, mimeTypeFor(a.path)};
    }
    return std::nullopt;
}

}  // namespace tolvera
