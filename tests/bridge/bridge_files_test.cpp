#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge/bridge.hpp"
#include "support/bridge_test_support.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class BridgeFolder : public ::testing::Test {
protected:
    test::TempDir home;
    test::HomeOverride homeOverride{home.path()};
    fs::path folder = home.path() / "bridge";
    fs::path request = folder / "request.pld";
    fs::path processing = folder / "request.processing";

    void SetUp() override { fs::create_directories(folder); }
    bool exists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }
    std::vector<fs::path> asideFolders() {
        std::vector<fs::path> found;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with("request.aside-") && e.is_directory()) found.push_back(e.path());
        return found;
    }
};

TEST(BridgeDirectories, IsDocumentsUnderHomeAndCreatesNothing) {
    test::TempDir home;
    test::HomeOverride o(home.path());
    auto dirs = bridgeDirectories();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(*dirs, std::vector<fs::path>{home.path() / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"});
    EXPECT_FALSE(fs::exists(home.path() / "Documents"));
}

// Wine links the prefix's Documents to the desktop's documents folder: on a Korean desktop that
// is ~/문서, and the game's requests land there, or in ~/Documents when it last ran before.
TEST(BridgeDirectories, AreTheDesktopsDocumentsFolderAndTheHomeFolders) {
    test::TempDir home;
    test::HomeOverride o(home.path());
    const fs::path korean = home.path() / "문서";
    const fs::path tail = fs::path("Warcraft III") / "CustomMapData" / "TolveraArdenix141";
    fs::create_directories(home.path() / ".config");
    writeFile(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n");

    auto dirs = bridgeDirectories("TolveraArdenix141");
    ASSERT_TRUE(dirs) << dirs.error().text;
    EXPECT_EQ(*dirs, (std::vector<fs::path>{korean / tail, home.path() / "Documents" / tail}));
    auto folders = documentsFolders();
    ASSERT_TRUE(folders && folders->known);
    EXPECT_EQ(folders->profile, home.path() / "Documents");
    EXPECT_EQ(*folders->known, korean);

    // $XDG_CONFIG_HOME, when set, is where the file is.
    test::TempDir config;
    writeFile(config.path() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (config.path() / "docs").string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(bridgeDirectories("TolveraArdenix141").value().front(), config.path() / "docs" / tail);
}

TEST(BridgeDirectories, RefuseMissingOrRelativeHome) {
    for (const char* value : {static_cast<const char*>(""), "relative/home", static_cast<const char*>(nullptr)}) {
        test::HomeOverride o(value ? std::optional<std::string>(value) : std::nullopt);
        auto dirs = bridgeDirectories();
        ASSERT_FALSE(dirs) << (value ? value : "(unset)");
        EXPECT_EQ(dirs.error().text, "사용자 문서 폴더를 확인할 수 없습니다");
    }
}

TEST_F(BridgeFolder, ClaimsBySizeAndAlwaysRemovesTheFile) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{16'384, true}, Case{16'385, false}, Case{100'000, false}}) {
        std::string content(c.size, 'x');
        writeFile(request, content);
        auto claimed = claimBridgeRequest(folder);
        if (c.accepted) {
            ASSERT_TRUE(claimed) << c.size << ": " << claimed.error().text;
            ASSERT_TRUE(claimed->has_value());
            EXPECT_EQ(**claimed, content);
        } else {
            ASSERT_FALSE(claimed) << c.size;
            EXPECT_EQ(claimed.error().text, "invalid request file");
        }
        EXPECT_FALSE(exists(request)) << c.size;
        EXPECT_FALSE(exists(processing)) << c.size;
    }
}

TEST_F(BridgeFolder, NoRequestLeavesOtherFilesAlone) {
    writeFile(folder / "123456789-0.pld", "answer");
    writeFile(folder / "other.txt", "x");
    auto claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(claimed->has_value());
    EXPECT_EQ(readFile(folder / "123456789-0.pld"), "answer");
    EXPECT_TRUE(exists(folder / "other.txt"));
}

TEST_F(BridgeFolder, LeftoverProcessingFileIsReplacedByTheNextRequest) {
    writeFile(processing, "old");
    writeFile(request, "new");
    auto claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed && claimed->has_value());
    EXPECT_EQ(**claimed, "new");
    EXPECT_FALSE(exists(processing));
}

// Whatever the folder's other users put there under the request's name is never followed, opened
// or left behind, and what a link points to is untouched.
TEST_F(BridgeFolder, NonRegularRequestIsRefusedAndRemoved) {
    test::TempDir outside;
    fs::path target = outside.path() / "precious.txt";
    writeFile(target, "keep me");
    fs::create_directories(outside.path() / "dir");
    writeFile(outside.path() / "dir" / "inner", "keep");

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"link to file", [&] { fs::create_symlink(target, request); }},
        {"link to folder", [&] { fs::create_symlink(outside.path() / "dir", request); }},
        {"dangling link", [&] { fs::create_symlink(outside.path() / "missing", request); }},
        {"empty folder", [&] { fs::create_directory(request); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(request.c_str(), 0600), 0); }},
    };
    for (auto& c : cases) {
        c.make();
        auto claimed = claimBridgeRequest(folder);
        ASSERT_FALSE(claimed) << c.name;
        EXPECT_EQ(claimed.error().text, "invalid request file") << c.name;
        EXPECT_FALSE(exists(request)) << c.name;
        EXPECT_FALSE(exists(processing)) << c.name;
    }
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(readFile(outside.path() / "dir" / "inner"), "keep");
    EXPECT_FALSE(exists(outside.path() / "missing"));
}

TEST_F(BridgeFolder, FileSwappedAfterLookupIsRefused) {
    writeFile(request, "//TAO3|123456789|PING\n");
    ClaimHooks hooks;
    hooks.afterLookup = [&](const fs::path& p) {
        writeFile(folder / "swap", "//TAO3|123456789|SAVE1\n");
        fs::rename(folder / "swap", p);
    };
    auto claimed = claimBridgeRequest(folder, &hooks);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, "request file replaced");
    EXPECT_FALSE(exists(processing));
}

TEST_F(BridgeFolder, FileSwappedForALinkAfterLookupIsNotOpened) {
    test::TempDir outside;
    writeFile(outside.path() / "secret", "//TAO3|123456789|PING\n");
    writeFile(request, "x");
    ClaimHooks hooks;
    hooks.afterLookup = [&](const fs::path& p) {
        fs::remove(p);
        fs::create_symlink(outside.path() / "secret", p);
    };
    auto claimed = claimBridgeRequest(folder, &hooks);
    ASSERT_FALSE(claimed);
    EXPECT_FALSE(exists(processing));
    EXPECT_EQ(readFile(outside.path() / "secret"), "//TAO3|123456789|PING\n");
}

TEST_F(BridgeFolder, FileGrowingWhileReadIsRefused) {
    writeFile(request, "//TAO3|123456789|PING\n");
    ClaimHooks hooks;
    hooks.afterRead = [&](const fs::path& p) {
        std::FILE* f = std::fopen(p.c_str(), "ab");
        std::fputs("more", f);
        std::fclose(f);
    };
    auto claimed = claimBridgeRequest(folder, &hooks);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, "request changed while reading");
    EXPECT_FALSE(exists(processing));
}

// The game rewrites the file in place with another request of the same length while it is read:
// only its modification time tells.
TEST_F(BridgeFolder, FileRewrittenToTheSameSizeWhileReadIsRefused) {
    writeFile(request, "//TAO3|123456789|LOAD1\n");
    ClaimHooks hooks;
    hooks.afterRead = [&](const fs::path& p) {
        std::FILE* f = std::fopen(p.c_str(), "r+b");
        std::fputs("//TAO3|987654321|LOAD2\n", f);
        std::fclose(f);
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    };
    auto claimed = claimBridgeRequest(folder, &hooks);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, "request changed while reading");
    EXPECT_FALSE(exists(processing));
}

// A folder that is not empty under the processing name would refuse every later hand-off; it is
// moved aside whole (a link inside it stays a link, its target untouched) and the request is
// claimed.
TEST_F(BridgeFolder, FolderHoldingTheProcessingNameIsMovedAside) {
    test::TempDir outside;
    writeFile(outside.path() / "target", "keep");
    fs::create_directory(processing);
    writeFile(processing / "occupied", "x");
    fs::create_symlink(outside.path() / "target", processing / "link");
    writeFile(request, "req");

    auto claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed) << claimed.error().text;
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ(**claimed, "req");
    EXPECT_FALSE(exists(request));
    EXPECT_FALSE(exists(processing));
    auto aside = asideFolders();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0] / "occupied"), "x");
    EXPECT_TRUE(fs::is_symlink(aside[0] / "link"));
    EXPECT_EQ(readFile(outside.path() / "target"), "keep");

    // Clean-up leaves it alone, and the bridge works on.
    cleanupBridgeFiles(folder);
    EXPECT_EQ(asideFolders().size(), 1u);
    writeFile(request, "next");
    claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed && claimed->has_value());
    EXPECT_EQ(**claimed, "next");
}

// A folder that is not empty under the request's name is taken over, cannot be read or deleted,
// and is moved aside: the map's next request goes through.
TEST_F(BridgeFolder, FolderUnderTheRequestNameIsMovedAside) {
    fs::create_directories(request / "inner");
    writeFile(request / "inner" / "file", "x");

    auto claimed = claimBridgeRequest(folder);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().text, "invalid request file");
    EXPECT_FALSE(exists(request));
    EXPECT_FALSE(exists(processing));
    auto aside = asideFolders();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0] / "inner" / "file"), "x");

    writeFile(request, "req");
    claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed && claimed->has_value());
    EXPECT_EQ(**claimed, "req");
}

// A folder at the request's name whose rename fails, because a file or a link holds the processing
// name, is moved aside by itself; the map's next request replaces what holds the processing name.
TEST_F(BridgeFolder, FolderUnderTheRequestNameThatCannotBeRenamedIsMovedAside) {
    test::TempDir outside;
    fs::create_directories(outside.path() / "dir");
    writeFile(outside.path() / "dir" / "inner", "keep");
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"file", [&] { writeFile(processing, "left over"); }},
        {"link to a folder", [&] { fs::create_symlink(outside.path() / "dir", processing); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(request / "inner");
        writeFile(request / "inner" / "file", c.name);
        c.make();

        auto claimed = claimBridgeRequest(folder);
        ASSERT_TRUE(claimed) << claimed.error().text;
        EXPECT_FALSE(claimed->has_value());
        EXPECT_FALSE(exists(request));
        auto aside = asideFolders();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0] / "inner" / "file"), c.name);

        writeFile(request, "req");
        claimed = claimBridgeRequest(folder);
        ASSERT_TRUE(claimed && claimed->has_value());
        EXPECT_EQ(**claimed, "req");
        EXPECT_FALSE(exists(processing));
        fs::remove_all(aside[0]);
    }
    EXPECT_EQ(readFile(outside.path() / "dir" / "inner"), "keep");
}

// A folder that cannot be moved (here: immutable) blocks the hand-off; the claim says which one,
// as the bridge status will, and touches nothing.
TEST_F(BridgeFolder, FolderThatCannotBeMovedBlocksAndIsNamed) {
    fs::create_directory(processing);
    writeFile(processing / "occupied", "x");
    test::ImmutableEntry immutable(processing);
    if (!immutable.set()) GTEST_SKIP() << "cannot make a folder immutable here";
    writeFile(request, "req");

    auto claimed = claimBridgeRequest(folder);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(isBridgeBlocked(claimed.error()));
    EXPECT_EQ(claimed.error().text, std::string(kBridgeBlocked) + processing.string());
    EXPECT_EQ(readFile(request), "req");
    EXPECT_TRUE(asideFolders().empty());

    immutable.lift();
    claimed = claimBridgeRequest(folder);
    ASSERT_TRUE(claimed && claimed->has_value());
    EXPECT_EQ(**claimed, "req");
}

TEST_F(BridgeFolder, CleanupRemovesOnlyTheBridgesOwnNames) {
    const std::vector<std::string> removed = {"request.pld", "request.processing", "123456789-0.pld", "123456789-39.tmp",
                                              "000000000-7.pld", "987654321-99.pld"};
    const std::vector<std::string> kept = {"12345678-0.pld", "123456789-100.pld", "123456789-1.PLD", "Request.pld",
                                           "123456789-1.pld.bak", "x123456789-1.pld", "123456789-.pld", "notes.txt"};
    for (auto& n : removed) writeFile(folder / n, "x");
    for (auto& n : kept) writeFile(folder / n, "x");
    fs::create_directory(folder / "123456789-5.pld");  // entries of any kind go when the name matches
    fs::create_symlink(home.path() / "elsewhere", folder / "123456789-6.pld");

    cleanupBridgeFiles(folder);
    for (auto& n : removed) EXPECT_FALSE(exists(folder / n)) << n;
    for (auto& n : kept) EXPECT_TRUE(exists(folder / n)) << n;
    EXPECT_FALSE(exists(folder / "123456789-5.pld"));
    EXPECT_FALSE(exists(folder / "123456789-6.pld"));
}

TEST(BridgeFolderCleanup, MissingFolderIsNotAnError) {
    test::TempDir dir;
    cleanupBridgeFiles(dir.path() / "absent");
    SUCCEED();
}

TEST(BridgeResponse, AcceptsOnlyTheStatusLineAlphabet) {
    struct Case {
        std::string line;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"OK|123456789|PING|1700000000", true},
        {"ERROR|123456789|RELOAD_REQUIRED", true},
        {"A-Z_0|9", true},
        {std::string(160, 'A'), true},
        {std::string(161, 'A'), false},
        {"", false},
        {"OK|123456789|ping", false},
        {"OK 123", false},
        {"OK|\"|X", false},
        {"OK|\\|X", false},
        {"OK\n", false},
        {"OK\r", false},
        {std::string("OK\0X", 4), false},
        {"OK|\xC3\x89", false},
        {"OK,1", false},
    };
    for (const auto& c : cases) {
        auto script = bridgeResponse(c.line);
        EXPECT_EQ(script.has_value(), c.safe) << c.line;
        if (!c.safe) {
            EXPECT_EQ(script.error().text, "unsafe bridge response") << c.line;
        }
    }
}

TEST(BridgeResponse, ScriptIsThreeLinesAroundTheStatusLine) {
    const std::string line = "OK|123456789|PING|2147483647";
    ASSERT_EQ(line.size(), 28u);
    auto script = bridgeResponse(line);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
              "function PreloadFiles takes nothing returns nothing\n"
              "call BlzSetAbilityTooltip(1097098598,\"OK|123456789|PING|2147483647\",0)\n"
              "endfunction\n");
    EXPECT_EQ(script->size(), 135u);
}

class BridgeAnswers : public BridgeFolder {};

TEST_F(BridgeAnswers, WritesFortyIdenticalPrivateCopies) {
    const std::string id = "123456789";
    ASSERT_TRUE(writeBridgeResponses(Context::background(), folder, id, "OK|123456789|PING|5"));
    auto expected = *bridgeResponse("OK|123456789|PING|5");
    for (int n = 0; n < 40; ++n) {
        fs::path p = folder / (id + "-" + std::to_string(n) + ".pld");
        EXPECT_EQ(readFile(p), expected) << n;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    }
    EXPECT_FALSE(exists(folder / (id + "-40.pld")));
    for (auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // A later answer for the same id replaces every copy.
    ASSERT_TRUE(writeBridgeResponses(Context::background(), folder, id, "ERROR|123456789|SERVER_UNAVAILABLE"));
    auto replaced = *bridgeResponse("ERROR|123456789|SERVER_UNAVAILABLE");
    for (int n = 0; n < 40; ++n) EXPECT_EQ(readFile(folder / (id + "-" + std::to_string(n) + ".pld")), replaced);
}

TEST_F(BridgeAnswers, UnsafeLineWritesNothing) {
    auto written = writeBridgeResponses(Context::background(), folder, "123456789", "OK|123456789|PING|\"");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "unsafe bridge response");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(BridgeAnswers, FailedCopyStopsAndLeavesNoTemporaryFile) {
    const std::string id = "123456789";
    fs::create_directory(folder / (id + "-5.pld"));
    writeFile(folder / (id + "-5.pld") / "occupied", "x");  // the rename onto it must fail
    auto written = writeBridgeRaw(Context::background(), folder, id, "script");
    ASSERT_FALSE(written);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(readFile(folder / (id + "-" + std::to_string(n) + ".pld")), "script");
    EXPECT_FALSE(exists(folder / (id + "-5.tmp")));
    EXPECT_FALSE(exists(folder / (id + "-6.pld")));
}

// A copy that cannot be written keeps its old content, which the map may still be reading.
TEST_F(BridgeAnswers, OldCopyStaysWhenItsReplacementCannotBeWritten) {
    const std::string id = "123456789";
    ASSERT_TRUE(writeBridgeRaw(Context::background(), folder, id, "old"));
    fs::create_directory(folder / (id + "-3.tmp"));
    writeFile(folder / (id + "-3.tmp") / "occupied", "x");  // a temporary name that cannot be cleared

    auto written = writeBridgeRaw(Context::background(), folder, id, "new");
    ASSERT_FALSE(written);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(readFile(folder / (id + "-" + std::to_string(n) + ".pld")), "new") << n;
    EXPECT_EQ(readFile(folder / (id + "-3.pld")), "old");
    EXPECT_EQ(readFile(folder / (id + "-4.pld")), "old");
    EXPECT_EQ(readFile(folder / (id + "-3.tmp") / "occupied"), "x");
}

// Names the bridge writes through are predictable; a link planted there must not carry the
// write out of the folder.
TEST_F(BridgeAnswers, PlantedLinksAreNotWrittenThrough) {
    test::TempDir outside;
    const std::string id = "123456789";
    writeFile(outside.path() / "tmp-target", "keep tmp");
    writeFile(outside.path() / "pld-target", "keep pld");
    fs::create_symlink(outside.path() / "tmp-target", folder / (id + "-0.tmp"));
    fs::create_symlink(outside.path() / "pld-target", folder / (id + "-1.pld"));
    ASSERT_EQ(::link((outside.path() / "tmp-target").c_str(), (folder / (id + "-2.tmp")).c_str()), 0);

    ASSERT_TRUE(writeBridgeRaw(Context::background(), folder, id, "script"));
    EXPECT_EQ(readFile(outside.path() / "tmp-target"), "keep tmp");
    EXPECT_EQ(readFile(outside.path() / "pld-target"), "keep pld");
    for (int n = 0; n < 3; ++n) {
        fs::path p = folder / (id + "-" + std::to_string(n) + ".pld");
        EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular) << n;
        EXPECT_EQ(readFile(p), "script");
    }
}

// A reader polling a copy while answers are rewritten sees the old or the new script whole, never
// a torn one and never no file.
TEST_F(BridgeAnswers, ReaderNeverSeesAPartialCopy) {
    const std::string id = "123456789";
    const std::string a = *bridgeResponse("OK|123456789|PING|1");
    const std::string b = *bridgeResponse("ERROR|123456789|" + std::string(120, 'X'));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, seen{0}, missing{0};
    ASSERT_TRUE(writeBridgeRaw(Context::background(), folder, id, a));
    std::thread reader([&] {
        const fs::path p = folder / (id + "-0.pld");
        while (!done.load()) {
            std::FILE* f = std::fopen(p.c_str(), "rb");
            if (!f) {
                ++missing;
                continue;
            }
            std::string content;
            char buf[512];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
            std::fclose(f);
            ++seen;
            if (content != a && content != b) ++torn;
        }
    });
    for (int round = 0; round < 6; ++round) ASSERT_TRUE(writeBridgeRaw(Context::background(), folder, id, round % 2 ? a : b));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace tolvera
