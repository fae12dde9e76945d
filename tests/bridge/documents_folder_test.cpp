// The choice of the game's Documents folder and the reading of the desktop's documents folder.
// Portable: the Windows test binary runs this file under Wine as it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/bridge.hpp"
#include "bridge/bridge_folders.hpp"
#include "platform/files.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

fs::path utf8Path(const std::string& text) { return platform::pathFromUtf8(text).value(); }

class Scratch {
public:
    Scratch() {
        static std::atomic<unsigned> serial{0};
        path_ = fs::temp_directory_path() /
                ("tolvera-documents-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 "-" + std::to_string(serial++));
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Which Documents folders the bridges serve, for each state of a PC whose Documents may have
// moved (OneDrive, a user's move) before or after the game last ran.
TEST(DocumentsFolderRule, BothFoldersWhenTheyDifferEachServedOnceItHoldsTheGame) {
    enum class Game { None, Known, Profile, Both };
    enum class Known { Same, Elsewhere, Fails };
    enum Folder { P = 1, K = 2 };  // bits: the profile's, the desktop's
    struct Case {
        const char* name;
        Known known;
        Game game;
        int candidates;
        int served;
    };
    const Case cases[] = {
        {"same folder", Known::Same, Game::None, P, P},
        {"same folder holding the game", Known::Same, Game::Profile, P, P},
        {"lookup fails", Known::Fails, Game::Known, P, P},
        {"moved, game in the desktop's folder", Known::Elsewhere, Game::Known, K | P, K},
        {"moved, game in neither (companion before the game)", Known::Elsewhere, Game::None, K | P, K},
        {"moved, game only in the profile's (game ran before the move)", Known::Elsewhere, Game::Profile, K | P, P},
        {"moved, game in both", Known::Elsewhere, Game::Both, K | P, K | P},
    };
    for (const auto& c : cases) {
        Scratch home;
        const fs::path profile = home.path() / "Documents";
        const fs::path elsewhere = home.path() / "OneDrive" / utf8Path("문서");
        fs::create_directories(profile);
        fs::create_directories(elsewhere);
        if (c.game == Game::Profile || c.game == Game::Both) fs::create_directories(profile / "Warcraft III");
        if (c.game == Game::Known || c.game == Game::Both) fs::create_directories(elsewhere / "Warcraft III");
        auto pick = [&](int bits) {
            std::vector<fs::path> out;
            if (bits & K) out.push_back(elsewhere);
            if (bits & P) out.push_back(profile);
            return out;
        };

        DocumentsFolders folders{.profile = profile,
                                 .known = c.known == Known::Same        ? Result<fs::path>(profile)
                                          : c.known == Known::Elsewhere ? Result<fs::path>(elsewhere)
                                                                        : Result<fs::path>(fail("no documents folder"))};
        const auto candidates = documentsCandidates(folders);
        EXPECT_EQ(candidates, pick(c.candidates)) << c.name;
        EXPECT_EQ(documentsServed(candidates), pick(c.served)) << c.name;
    }
}

// One folder under two names (a trailing separator, a link to it) is served once: one claim a tick.
TEST(DocumentsFolderRule, OneFolderUnderTwoNamesIsOneCandidate) {
    Scratch home;
    const fs::path profile = home.path() / "Documents";
    fs::create_directories(profile);
    EXPECT_EQ(documentsCandidates({.profile = profile, .known = profile / ""}).size(), 1u);
    EXPECT_EQ(documentsCandidates({.profile = profile, .known = home.path() / "x" / ".." / "Documents"}).size(), 1u);
#ifndef _WIN32
    fs::create_directory_symlink(profile, home.path() / "Docs");
    EXPECT_EQ(documentsCandidates({.profile = profile, .known = home.path() / "Docs"}).size(), 1u);
#endif
}

// A file of that name is not the game's folder.
TEST(DocumentsFolderRule, AFileNamedLikeTheGamesFolderDoesNotCount) {
    Scratch home;
    const fs::path elsewhere = home.path() / "Moved";
    fs::create_directories(elsewhere);
    { std::ofstream(elsewhere / "Warcraft III") << "x"; }
    EXPECT_FALSE(holdsGame(elsewhere));
    fs::remove(elsewhere / "Warcraft III");
    fs::create_directory(elsewhere / "Warcraft III");
    EXPECT_TRUE(holdsGame(elsewhere));
}

// A loop's folders: taken up where the game's folder is, the other one once the game's folder
// appears there, never more often than once a second.
TEST(BridgeFoldersTakeUp, CreatesWhereTheGameIsAndTakesUpTheOtherWhenItAppears) {
    Scratch home;
    const fs::path profile = home.path() / "Documents", moved = home.path() / "OneDrive" / utf8Path("문서");
    const fs::path tail = fs::path("Warcraft III") / "CustomMapData" / "TolveraOnlineTestV3";
    fs::create_directories(profile / "Warcraft III");
    BridgeFolders folders({moved, profile}, "TolveraOnlineTestV3");
    EXPECT_EQ(folders.all(), (std::vector<fs::path>{moved / tail, profile / tail}));

    const auto t0 = Context::Clock::now();
    EXPECT_TRUE(folders.takeUpDue(t0));
    EXPECT_EQ(folders.served(), std::vector<fs::path>{profile / tail});
    EXPECT_TRUE(fs::is_directory(profile / tail));
    EXPECT_FALSE(fs::exists(moved)) << "nothing is made where the game does not write";

    // The game runs again and writes into the moved folder.
    fs::create_directories(moved / "Warcraft III");
    EXPECT_FALSE(folders.takeUpDue(t0 + std::chrono::milliseconds(999)));
    EXPECT_EQ(folders.served().size(), 1u);
    EXPECT_TRUE(folders.takeUpDue(t0 + std::chrono::seconds(1)));
    EXPECT_EQ(folders.served(), (std::vector<fs::path>{moved / tail, profile / tail}));
    EXPECT_FALSE(folders.takeUpDue(t0 + std::chrono::seconds(5)));  // nothing new
}

TEST(BridgeFoldersTakeUp, WithTheGameNowhereOnlyTheDesktopsFolderIsMade) {
    Scratch home;
    const fs::path profile = home.path() / "Documents", moved = home.path() / "Moved";
    const fs::path tail = fs::path("Warcraft III") / "CustomMapData" / "TolveraArdenix141";
    fs::create_directories(profile);
    BridgeFolders folders({moved, profile}, "TolveraArdenix141");
    EXPECT_TRUE(folders.takeUp());
    EXPECT_EQ(folders.served(), std::vector<fs::path>{moved / tail});
    EXPECT_FALSE(fs::exists(profile / "Warcraft III"));
    EXPECT_FALSE(folders.takeUp());
}

#ifndef _WIN32
// The file only Linux desktops have.
TEST(UserDirsFile, ReadsTheDocumentsLineAsXdgUserDirsWritesIt) {
    const fs::path home = utf8Path("/home/홍길동");
    struct Case {
        const char* name;
        std::string file;
        std::string want;  // empty: no folder
    };
    const Case cases[] = {
        {"Korean desktop", "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\nXDG_DOCUMENTS_DIR=\"$HOME/문서\"\n", "/home/홍길동/문서"},
        {"comments and blanks", "# written by xdg-user-dirs-update\n\n  XDG_DOCUMENTS_DIR = \"$HOME/Documents\"\n",
         "/home/홍길동/Documents"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/data/docs"},
        {"escaped quote and backslash", "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\\\\c\"\n", "/home/홍길동/a\"b\\c"},
        {"trailing slash", "XDG_DOCUMENTS_DIR=\"$HOME/Docs/\"\n", "/home/홍길동/Docs"},
        {"the last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/One\"\nXDG_DOCUMENTS_DIR=\"$HOME/Two\"\n", "/home/홍길동/Two"},
        {"CRLF lines", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\r\n", "/home/홍길동/문서"},
        {"another folder only", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", ""},
        {"a longer key", "XDG_DOCUMENTS_DIRX=\"$HOME/x\"\n", ""},
        {"commented out", "#XDG_DOCUMENTS_DIR=\"$HOME/x\"\n", ""},
        {"unquoted", "XDG_DOCUMENTS_DIR=$HOME/x\n", ""},
        // Nothing but a leading $HOME is expanded: no shell ever sees the value.
        {"other variables", "XDG_DOCUMENTS_DIR=\"${HOME}/x\"\nXDG_DOCUMENTS_DIR=\"$(rm -rf ~)\"\n", ""},
        {"relative", "XDG_DOCUMENTS_DIR=\"Documents\"\n", ""},
        {"control character", std::string("XDG_DOCUMENTS_DIR=\"$HOME/a\x01") + "b\"\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        auto got = platform::documentsFromUserDirs(c.file, home);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.name << ": " << (got ? platform::pathText(*got) : "");
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text;
            EXPECT_EQ(platform::pathText(*got), c.want) << c.name;
        }
    }
}
#endif

}  // namespace
}  // namespace tolvera
