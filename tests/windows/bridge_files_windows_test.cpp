// The bridges' file work on real Windows files: claiming a request (links and reparse points
// never followed, the same-file check by volume serial number and file index), the forty durable
// answer copies and the clean-up.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge/bridge.hpp"
#include "platform/files.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool present(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder junction (a mount-point reparse point) at `link` leading to `target`; false where the
// system cannot make one.
bool makeJunction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    std::wstring substitute = L"\\??\\" + target.wstring();
    std::wstring print = target.wstring();
    const std::size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<std::byte> buffer(8 + 8 + pathBytes);
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buffer.data() + at, &v, 2); };
    std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, static_cast<std::uint16_t>(8 + pathBytes));
    put16(8, 0);
    put16(10, static_cast<std::uint16_t>(substitute.size() * sizeof(wchar_t)));
    put16(12, static_cast<std::uint16_t>((substitute.size() + 1) * sizeof(wchar_t)));
    put16(14, static_cast<std::uint16_t>(print.size() * sizeof(wchar_t)));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    win::UniqueHandle dir(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    bool ok = dir && DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                     nullptr, 0, &returned, nullptr);
    dir.reset();
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
}

class BridgeFolderWindows : public ::testing::Test {
protected:
    wintest::TempFolder dir;
    fs::path folder = dir.path() / "bridge";
    fs::path request = folder / "request.pld";
    fs::path processing = folder / "request.processing";
    void SetUp() override { fs::create_directories(folder); }
    void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

TEST_F(BridgeFolderWindows, ClaimsBySizeReplacesALeftoverAndAlwaysRemovesTheFile) {
    struct Case {
        std::size_t size;
        bool accepted;
        bool leftover;  // a "request.processing" from an earlier run is there
    };
    for (Case c : {Case{0, true, false}, Case{16'384, true, true}, Case{16'385, false, false}}) {
        if (c.leftover) put(processing, "old request");
        std::string content(c.size, 'x');
        put(request, content);
        auto claimed = claimBridgeRequest(folder);
        if (c.accepted) {
            ASSERT_TRUE(claimed && claimed->has_value()) << c.size;
            EXPECT_EQ(**claimed, content);
        } else {
            ASSERT_FALSE(claimed) << c.size;
            EXPECT_EQ(claimed.error().text, "invalid request file");
        }
        EXPECT_FALSE(present(request)) << c.size;
        EXPECT_FALSE(present(processing)) << c.size;
    }
    auto none = claimBridgeRequest(folder);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// The game may still hold its request file open while the companion polls; the rename is refused
// then, and the file waits untouched for the next poll.
TEST_F(BridgeFolderWindows, ARequestTheGameStillHoldsOpenWaitsForTheNextPoll) {
    put(request, "//TAO3|123456789|PING\n");
    win::UniqueHandle writer(CreateFileW(request.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer);
    auto refused = claimBridgeRequest(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(readAll(request), "//TAO3|123456789|PING\n");
    EXPECT_FALSE(present(processing));

    writer.reset();
    auto claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed && claimed->has_value()) << (claimed ? "" : claimed.error().text);
    EXPECT_EQ(**claimed, "//TAO3|123456789|PING\n");
}

// Whatever else stands under the request's name is refused and removed without following it:
// what a link or junction leads to stays as it was.
TEST_F(BridgeFolderWindows, LinksJunctionsAndFoldersAreNeverFollowed) {
    auto target = dir.write("outside/precious.txt", "keep me");
    auto targetFolder = target.parent_path();
    dir.write("outside/inner.txt", "keep too");
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: this system cannot make it
    };
    const std::vector<Case> cases = {
        {"empty folder", [&] { return CreateDirectoryW(request.c_str(), nullptr) != 0; }},
        // Wine 8 answers success without making the link, hence the look.
        {"symbolic link to a file",
         [&] { return CreateSymbolicLinkW(request.c_str(), target.c_str(), 0) && present(request); }},
        {"symbolic link to a folder",
         [&] {
             return CreateSymbolicLinkW(request.c_str(), targetFolder.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                    present(request);
         }},
        {"junction", [&] { return makeJunction(request, targetFolder); }},
    };
    for (const auto& c : cases) {
        if (!c.make()) {
            // Wine 8 makes neither symbolic links nor junctions; on Windows every case runs.
            std::printf("    [ skipped case ] %s: this system cannot make one (Wine 8 cannot)\n", c.name);
            continue;
        }
        auto claimed = claimBridgeRequest(folder);
        ASSERT_FALSE(claimed) << c.name;
        EXPECT_EQ(claimed.error().text, "invalid request file") << c.name;
        EXPECT_FALSE(present(request)) << c.name;
        EXPECT_FALSE(present(processing)) << c.name;
        EXPECT_EQ(readAll(target), "keep me") << c.name;
        EXPECT_EQ(readAll(targetFolder / "inner.txt"), "keep too") << c.name;
    }
}

TEST_F(BridgeFolderWindows, AFileSwappedInAfterTheLookupIsNotRead) {
    put(request, "//TAO3|123456789|PING\n");
    ClaimHooks hooks;
    hooks.afterLookup = [&](const fs::path& p) {
        put(folder / "swap", "//TAO3|123456789|SAVE1\n");
        ASSERT_TRUE(MoveFileExW((folder / "swap").c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING));
    };
    auto claimed = claimBridgeRequest(folder, &hooks);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, "request file replaced");
    EXPECT_FALSE(present(processing));
}

TEST_F(BridgeFolderWindows, AFileChangedWhileReadIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"grown",
         [](const fs::path& p) {
             win::UniqueHandle h(CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
             DWORD n = 0;
             WriteFile(h.get(), "more", 4, &n, nullptr);
         }},
        {"rewritten with the same size and a new time",
         [](const fs::path& p) {
             win::UniqueHandle h(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
             DWORD n = 0;
             WriteFile(h.get(), "//TAO3|987654321", 16, &n, nullptr);
             FILETIME later{};
             GetFileTime(h.get(), nullptr, nullptr, &later);
             ULARGE_INTEGER t{{later.dwLowDateTime, later.dwHighDateTime}};
             t.QuadPart += 10'000'000;  // one second on
             later = {t.LowPart, t.HighPart};
             SetFileTime(h.get(), nullptr, nullptr, &later);
         }},
    };
    for (const auto& c : cases) {
        put(request, "//TAO3|123456789|PING\n");
        ClaimHooks hooks;
        hooks.afterRead = c.change;
        auto claimed = claimBridgeRequest(folder, &hooks);
        ASSERT_FALSE(claimed) << c.name;
        EXPECT_EQ(claimed.error().text, "request changed while reading") << c.name;
        EXPECT_FALSE(present(processing)) << c.name;
    }
}

// Two names of one file are one file; a copy with the same bytes is another.
TEST(FileIdentityWindows, SameFileByVolumeSerialAndFileIndex) {
    wintest::TempFolder dir;
    auto file = dir.write("a.pld", "same bytes");
    auto copy = dir.write("b.pld", "same bytes");
    auto second = dir.path() / "second-name.pld";
    ASSERT_TRUE(CreateHardLinkW(second.c_str(), file.c_str(), nullptr));
    auto a = platform::lookupEntry(file), b = platform::lookupEntry(copy), c = platform::lookupEntry(second);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->id.index, 0u);
    EXPECT_EQ(a->id, c->id);
    EXPECT_NE(a->id, b->id);
    auto opened = platform::ReadOnlyFile::open(second, platform::Links::Refuse);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->meta()->id, a->id);
    auto renamed = dir.path() / "renamed.pld";
    ASSERT_TRUE(MoveFileExW(file.c_str(), renamed.c_str(), 0));
    EXPECT_EQ(platform::lookupEntry(renamed)->id, a->id);
}

TEST_F(BridgeFolderWindows, FortyIdenticalCopiesReplaceTheOldOnesAndNoTemporaryFileStays) {
    const std::string id = "123456789";
    for (int n = 0; n < 40; n += 13) put(folder / (id + "-" + std::to_string(n) + ".pld"), "an older answer");
    ASSERT_TRUE(writeBridgeResponses(Context::background(), folder, id, "OK|123456789|LOAD3|7|1|2|3|4|5|6|7|8|9"));
    auto expected = *bridgeResponse("OK|123456789|LOAD3|7|1|2|3|4|5|6|7|8|9");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(wintest::utf8(e.path().filename()));
    EXPECT_EQ(names.size(), 40u);
    for (int n = 0; n < 40; ++n) EXPECT_EQ(readAll(folder / (id + "-" + std::to_string(n) + ".pld")), expected) << n;
}

// A scanner opens fresh answer copies without sharing their deletion: a copy held for a moment is
// replaced once it is let go, and the copies after it are written too.
TEST_F(BridgeFolderWindows, CopiesHeldAMomentByAScannerAreStillReplaced) {
    const std::string id = "123456789";
    ASSERT_TRUE(writeBridgeRaw(Context::background(), folder, id, "old"));
    {
        wintest::HeldFile seventh(folder / (id + "-7.pld"), std::chrono::milliseconds(300));
        wintest::HeldFile thirtieth(folder / (id + "-30.pld"), std::chrono::milliseconds(400));
        ASSERT_TRUE(seventh.held() && thirtieth.held());
        auto written = writeBridgeRaw(Context::background(), folder, id, "new");
        ASSERT_TRUE(written) << written.error().text;
    }
    for (int n = 0; n < 40; ++n) EXPECT_EQ(readAll(folder / (id + "-" + std::to_string(n) + ".pld")), "new") << n;
    for (int n = 0; n < 40; ++n) EXPECT_FALSE(present(folder / (id + "-" + std::to_string(n) + ".tmp"))) << n;
}

TEST_F(BridgeFolderWindows, CleanupRemovesOnlyTheBridgesNamesAndFollowsNothing) {
    auto outside = dir.write("outside/keep.txt", "keep");
    for (const char* n : {"request.pld", "request.processing", "123456789-0.pld", "123456789-39.tmp"}) put(folder / n, "x");
    for (const char* n : {"12345678-0.pld", "123456789-100.pld", "123456789-1.PLD", "notes.txt"}) put(folder / n, "x");
    ASSERT_TRUE(CreateDirectoryW((folder / "123456789-5.pld").c_str(), nullptr));
    bool junction = makeJunction(folder / "123456789-6.pld", outside.parent_path());

    cleanupBridgeFiles(folder);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(folder)) left.push_back(wintest::utf8(e.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"12345678-0.pld", "123456789-1.PLD", "123456789-100.pld", "notes.txt"}));
    EXPECT_EQ(readAll(outside), "keep") << (junction ? "through the junction" : "");
}

}  // namespace
}  // namespace tolvera
