// The game's Documents folder on Windows, where OneDrive or the user moved it, and the paths of
// a Korean user's folders in the messages that name them.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge.hpp"
#include "documents_redirect.hpp"
#include "platform/files.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

TEST(DocumentsWindows, TheBridgesServeAMovedDocumentsFolderBesideTheProfiles) {
    wintest::TempFolder dir;
    const fs::path moved = dir.path() / wintest::pathFromUtf8("홍길동") / "OneDrive" / wintest::pathFromUtf8("문서");
    fs::create_directories(moved / "Warcraft III");
    auto profile = platform::homeDirectory();
    ASSERT_TRUE(profile) << profile.error().text;
    {
        wintest::DocumentsRedirect redirect(moved);
        ASSERT_TRUE(redirect.ok());
        auto known = platform::documentsFolder();
        ASSERT_TRUE(known) << known.error().text;
        EXPECT_EQ(wintest::utf8(*known), wintest::utf8(moved));

        auto folders = documentsFolders();
        ASSERT_TRUE(folders);
        EXPECT_EQ(folders->profile, *profile / "Documents");
        auto bridges = bridgeDirectories();
        ASSERT_TRUE(bridges) << bridges.error().text;
        ASSERT_EQ(bridges->size(), 2u);
        EXPECT_EQ(wintest::utf8(bridges->front()),
                  wintest::utf8(moved / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"));
        EXPECT_EQ(wintest::utf8(bridges->back()),
                  wintest::utf8(*profile / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"));
    }
    // Not moved: one folder, one claim a tick.
    auto one = bridgeDirectories();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    // Back where it was: the profile's own Documents.
    auto restored = platform::documentsFolder();
    ASSERT_TRUE(restored);
    EXPECT_EQ(wintest::utf8(*restored), wintest::utf8(*profile / "Documents"));
}

// Documents redirected to a network share (a domain's folder redirection) is a full path, though
// the standard library does not count a share's path as absolute: refusing it would leave such a
// player without a bridge beside the desktop's own folder.
TEST(DocumentsWindows, ADocumentsFolderOnANetworkShareIsTakenAsItIs) {
    const fs::path share = L"\\\\server\\users\\player\\Documents";
    wintest::DocumentsRedirect redirect(share);
    ASSERT_TRUE(redirect.ok());
    auto known = platform::documentsFolder();
    ASSERT_TRUE(known) << known.error().text;
    EXPECT_EQ(wintest::utf8(*known), wintest::utf8(share));
    auto bridges = bridgeDirectories();
    ASSERT_TRUE(bridges) << bridges.error().text;
    ASSERT_EQ(bridges->size(), 2u);
    EXPECT_EQ(wintest::utf8(bridges->front()),
              wintest::utf8(share / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"));
}

// A known folder that names no one place (no drive, no share) is refused where known folders are
// looked up, the profile folder's look-up included.
TEST(DocumentsWindows, AKnownFolderThatIsNoFullPathIsRefused) {
    wintest::DocumentsRedirect redirect(L"\\Users\\player\\Documents");
    ASSERT_TRUE(redirect.ok());
    auto known = platform::documentsFolder();
    ASSERT_FALSE(known) << wintest::utf8(*known);
    EXPECT_EQ(known.error().text, "no documents folder: not an absolute path");
}

TEST(DocumentsWindows, FullPathsAreADrivesOrAShares) {
    struct Case {
        const wchar_t* path;
        bool full;
    } cases[] = {
        {L"C:\\Users\\player\\Documents", true},
        {L"D:/games", true},
        {L"\\\\server\\users\\player", true},
        {L"//server/users/player", true},
        {L"\\\\?\\C:\\Users\\player", true},
        {L"\\Users\\player", false},
        {L"C:Users", false},
        {L"Documents", false},
        {L"\\\\\\server", false},
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isFullPath(c.path), c.full) << wintest::utf8(c.path);
}

// The bridge status that names a folder blocking the hand-off shows a Korean user's path as it is.
TEST(DocumentsWindows, ABlockingFolderIsNamedInUtf8) {
    wintest::TempFolder dir;
    const fs::path folder = dir.path() / wintest::pathFromUtf8("홍길동") / wintest::pathFromUtf8("문서") / "bridge";
    const fs::path processing = folder / "request.processing";
    fs::create_directories(processing);
    std::ofstream(processing / "occupied") << "x";
    std::ofstream(folder / "request.pld") << "req";
    // Held open without delete sharing, the folder cannot be moved aside.
    win::UniqueHandle held(CreateFileW(processing.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held);

    auto claimed = claimBridgeRequest(folder);
    ASSERT_FALSE(claimed);
    ASSERT_TRUE(isBridgeBlocked(claimed.error())) << claimed.error().text;
    EXPECT_EQ(claimed.error().text, std::string(kBridgeBlocked) + wintest::utf8(processing));
    EXPECT_NE(claimed.error().text.find("\\홍길동\\문서\\bridge\\request.processing"), std::string::npos);
}

TEST(DocumentsWindows, PathTextIsUtf8) {
    const fs::path korean = wintest::pathFromUtf8("C:\\Users\\홍길동\\문서");
    EXPECT_EQ(platform::pathText(korean), "C:\\Users\\홍길동\\문서");
}

}  // namespace
}  // namespace tolvera
