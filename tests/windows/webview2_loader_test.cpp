// The web view's loader travels inside the program and is put on disk by digest before it is
// loaded: a missing or foreign file is replaced, also while a scanner holds it for a moment or
// another copy of the program puts it there at the same time; a folder that cannot be made is
// told; loaders of other versions go; a failure is not kept.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "webview2_loader.hpp"
#include "test_latch.hpp"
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
        std::chrono::milliseconds held{0};  // how long a scanner holds that file, without delete sharing
    };
    const Case cases[] = {
        {"no file yet", nullptr},
        {"a foreign file", "MZ not the loader"},
        {"an empty file", ""},
        {"a foreign file a scanner holds for 300 ms", "MZ not the loader", std::chrono::milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto file = temp.path() / "a" / "b" / "WebView2Loader.dll";
        if (c.existing) writeBytes(file, c.existing);
        std::optional<HeldFile> scanner;
        if (c.held.count() > 0) {
            scanner.emplace(file, c.held);
            ASSERT_TRUE(scanner->held());
        }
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

// Several copies of the program started at once (a double click too many, a start at sign-in beside
// the set-up's own start) all find no loader and all write one: each loads, whichever rename won.
TEST(WebView2Loader, CopiesExtractingAtOnceAllLoadIt) {
    constexpr int kCopies = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TempFolder temp;
        auto file = temp.path() / "WebView2Loader.dll";
        Latch start(kCopies);
        std::vector<std::string> errors(kCopies);
        std::vector<std::thread> copies;
        for (int i = 0; i < kCopies; ++i) {
            copies.emplace_back([&, i] {
                start.arriveAndWait();
                auto loader = win32shell::loadWebView2LoaderAt(file);
                if (!loader) errors[i] = loader.error().text;
            });
        }
        for (auto& t : copies) t.join();
        for (const auto& e : errors) EXPECT_EQ(e, "");
        EXPECT_EQ(readFile(file), embeddedBytes());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1);
    }
}

// The copy that lost the race: the file appeared after it looked, and the winner holds it open
// against deletion while it checks and loads it, so this copy's rename cannot replace it.
TEST(WebView2Loader, ALoaderAnotherCopyPutThereMeanwhileIsCheckedAndLoaded) {
    TempFolder temp;
    auto file = temp.path() / "WebView2Loader.dll";
    win::UniqueHandle winner;
    auto loader = win32shell::loadWebView2LoaderAt(file, [&] {
        writeBytes(file, embeddedBytes());
        winner.reset(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    });
    ASSERT_TRUE(winner);
    ASSERT_TRUE(loader) << loader.error().text;
    EXPECT_NE(loader->createEnvironment, nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 1) << "a temporary file was left";
}

TEST(WebView2Loader, LoadersOfOtherDigestsAreRemovedAndNothingElse) {
    TempFolder temp;
    const std::string ours(64, 'a'), other(64, 'b');
    writeBytes(temp.path() / ours / "WebView2Loader.dll", "ours");
    writeBytes(temp.path() / other / "WebView2Loader.dll", "an older version's");
    writeBytes(temp.path() / other / "WebView2Loader.dll.1234.tmp", "left by an interrupted start");
    writeBytes(temp.path() / "notes" / "keep.txt", "not a loader folder");
    writeBytes(temp.path() / std::string(64, 'E') / "keep.txt", "not a digest as the program names them");
    writeBytes(temp.path() / std::string(63, 'c') / "keep.txt", "too short");
    writeBytes(temp.path() / std::string(64, 'd'), "a file, not a folder");
    win32shell::removeOtherLoaderFolders(temp.path() / ours);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(temp.path())) left.push_back(utf8(e.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{std::string(64, 'E'), ours, std::string(63, 'c'), std::string(64, 'd'),
                                              "notes"}));
    EXPECT_EQ(readFile(temp.path() / ours / "WebView2Loader.dll"), "ours");
}

// A loader that could not be loaded once (a scanner, a full disk) is tried again on the next ask,
// which the page's recovery makes.
TEST(WebView2Loader, AFailureIsNotKeptForTheProcesssLife) {
    TempFolder temp;
    win32shell::forgetWebView2LoaderForTesting();
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", (temp.path() / "missing.dll").c_str());
    EXPECT_FALSE(win32shell::webView2Loader());
    auto standIn = binaryFolder() / "webview2-standin" / "WebView2Loader.dll";
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", standIn.c_str());
    auto again = win32shell::webView2Loader();
    SetEnvironmentVariableW(L"TOLVERA_TEST_WEBVIEW2_LOADER", nullptr);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_NE(again->createEnvironment, nullptr);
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
