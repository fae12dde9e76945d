#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/page_assets.hpp"

namespace tolvera {
namespace {

constexpr unsigned char kDoc[] = "<!doctype html>";
constexpr unsigned char kScript[] = "export {}";
constexpr unsigned char kStyle[] = "body{}";

const std::array<PageAsset, 3> kTable{{
    {"index.html", {kDoc, sizeof kDoc - 1}},
    {"assets/index-1a2b.js", {kScript, sizeof kScript - 1}},
    {"assets/index-3c4d.css", {kStyle, sizeof kStyle - 1}},
}};

TEST(PageAssets, ServesTheTableAndNothingElse) {
    struct Case {
        const char* request;
        const char* file;  // nullptr: 404
        const char* type;
    };
    const Case cases[] = {
        {"/", "index.html", "text/html"},
        {"/index.html", "index.html", "text/html"},
        {"/?from=tray#top", "index.html", "text/html"},
        {"/assets/index-1a2b.js", "assets/index-1a2b.js", "text/javascript"},
        {"/assets/index-3c4d.css?v=2", "assets/index-3c4d.css", "text/css"},
        {"/assets/", nullptr, nullptr},
        {"/assets/missing.js", nullptr, nullptr},
        {"/assets/../index.html", nullptr, nullptr},
        {"/%2e%2e/etc/passwd", nullptr, nullptr},
        {"//index.html", nullptr, nullptr},
        {"index.html", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"/INDEX.HTML", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto found = findPageAsset(kTable, c.request);
        if (!c.file) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->asset->path, c.file);
        EXPECT_EQ(found->mimeType, c.type);
    }
}

TEST(PageAssets, MimeTypesByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.html", "text/html"},         {"assets/a.JS", "text/javascript"}, {"a.mjs", "text/javascript"},
        {"a.css", "text/css"},           {"a.svg", "image/svg+xml"},         {"a.png", "image/png"},
        {"a.woff2", "font/woff2"},       {"a.json", "application/json"},     {"favicon.ico", "image/x-icon"},
        {"a.exe", "application/octet-stream"}, {"assets.d/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeFor(path), type) << path;
}

}  // namespace
}  // namespace tolvera
