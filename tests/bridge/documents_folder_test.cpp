// The choice of the game's Documents folder and the reading of the desktop's documents folder.
// Portable: the Windows test binary runs this file under Wine as it is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/bridge.hpp"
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

TEST(DocumentsFolderRule, TheDesktopsFolderUnlessOnlyTheProfilesHoldsTheGame) {
    enum class Game { None, Known, Profile, Both };
    enum class Known { Same, Elsewhere, Fails };
    enum class Pick { Profile, Known };
    struct Case {
        const char* name;
        Known known;
        Game game;
        Pick pick;
    };
    const Case cases[] = {
        {"same folder", Known::Same, Game::None, Pick::Profile},
        {"same folder holding the game", Known::Same, Game::Profile, Pick::Profile},
        {"moved, game in the desktop's folder", Known::Elsewhere, Game::Known, Pick::Known},
        {"moved, game in neither (companion before the game)", Known::Elsewhere, Game::None, Pick::Known},
        {"moved, game only in the profile's (game ran before the move)", Known::Elsewhere, Game::Profile, Pick::Profile},
        {"moved, game in both", Known::Elsewhere, Game::Both, Pick::Known},
        {"lookup fails", Known::Fails, Game::Known, Pick::Profile},
    };
    for (const auto& c : cases) {
        Scratch home;
        const fs::path profile = home.path() / "Documents";
        const fs::path elsewhere = home.path() / "OneDrive" / utf8Path("문서");
        fs::create_directories(profile);
        fs::create_directories(elsewhere);
        if (c.game == Game::Profile || c.game == Game::Both) fs::create_directories(profile / "Warcraft III");
        if (c.game == Game::Known || c.game == Game::Both) fs::create_directories(elsewhere / "Warcraft III");

        Result<fs::path> known = c.known == Known::Same        ? Result<fs::path>(profile)
                                 : c.known == Known::Elsewhere ? Result<fs::path>(elsewhere)
                                                               : Result<fs::path>(fail("no documents folder"));
        EXPECT_EQ(chooseDocumentsFolder(profile, known), c.pick == Pick::Profile ? profile : elsewhere) << c.name;
    }
}

// A file of that name is not the game's folder.
TEST(DocumentsFolderRule, AFileNamedLikeTheGamesFolderDoesNotCount) {
    Scratch home;
    const fs::path profile = home.path() / "Documents", elsewhere = home.path() / "Moved";
    fs::create_directories(profile / "Warcraft III");
    fs::create_directories(elsewhere);
    EXPECT_EQ(chooseDocumentsFolder(profile, elsewhere), profile);
    { std::ofstream(elsewhere / "Warcraft III") << "x"; }
    EXPECT_EQ(chooseDocumentsFolder(profile, elsewhere), profile);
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
