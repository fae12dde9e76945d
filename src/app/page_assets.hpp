#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tolvera {

// One file of the page, compiled into the program. `path` is relative to the page's root folder
// with "/" separators ("index.html", "assets/index-1a2b.js").
struct PageAsset {
    std::string_view path;
    std::span<const unsigned char> bytes;
};

struct PageResponse {
    const PageAsset* asset;
    std::string_view mimeType;
};

// The embedded page (generated at build time from the page's build output).
std::span<const PageAsset> pageAssets();

// The file that a request path names ("/" is the document), or nothing: anything outside the table
// answers 404. A query or fragment is ignored.
std::optional<PageResponse> findPageAsset(std::span<const PageAsset> assets, std::string_view requestPath);

std::string_view mimeTypeFor(std::string_view path);

// The Content-Security-Policy that every shell sends with the page's files.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace tolvera
