// The web view's loader travels inside the program and is put on disk by digest before it is
// loaded: a missing or foreign file is replaced, and a folder that cannot be made is told.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/crypto.hpp"
#include "webview2_loader.hpp"
#include "windows_test_support.hpp"

namespace tolvera::wintest {
namespace {

std::string embeddedBytes() {
    auto bytes = win32shell::embeddedWebView2Loader();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(WebView2Loader, IsPutOnDiskByItsDigestAndLoaded) {
    struct Case {
        const char* name;
        const char* existing;  // bytes already at the path, or nullptr for none
    };
    const Case cases[] = {
        {"no file yet", nullptr},
        {"a foreign file", "MZ not the loader"},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto file = temp.path() / "a" / "b" / "WebView2Loader.dll";
        if (c.existing) writeBytes(file, c.existing);
        auto loader = win32shell::loadWebView2LoaderAt(file);
        ASSERT_TRUE(loader) << loader.error().text;
        EXPECT_NE(loader->createEnvironment, nullptr);
        EXPECT_NE(loader->availableVersion, nullptr);
        EXPECT_NE(loader->compareVersions, nullptr);
        EXPECT_EQ(readFile(file), embeddedBytes());
        // Only the loader is left in its folder: no temporary file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
    }
}

TEST(WebView2Loader, TheProgramsFolderIsNamedByTheDigest) {
    auto folder = win32shell::webView2LoaderFolder();
    ASSERT_TRUE(folder) << folder.error().text;
    auto bytes = embeddedBytes();
    EXPECT_EQ(utf8(folder->filename()), hexLower(sha256(bytes)));
    EXPECT_EQ(utf8(folder->parent_path().filename()), "WebView2Loader");
}

TEST(WebView2Loader, AFolderThatCannotBeMadeIsToldInKorean) {
    TempFolder temp;
    writeBytes(temp.path() / "taken", "a file where the folder should be");
    auto loader = win32shell::loadWebView2LoaderAt(temp.path() / "taken" / "WebView2Loader.dll");
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error().text.rfind("웹 화면 구성 요소(WebView2Loader.dll)를 준비하지 못했습니다: ", 0), 0u)
        << loader.error().text;
}

}  // namespace
}  // namespace tolvera::wintest
