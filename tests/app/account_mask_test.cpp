#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/account_mask.hpp"

namespace tolvera {
namespace {

// The expected texts name the masks as "<home>" and "<user>": the report writes them the way each
// system's own shell does.
std::string expand(std::string text) {
#ifdef _WIN32
    const std::string home = "%USERPROFILE%", user = "%USERNAME%";
#else
    const std::string home = "~", user = "$USER";
#endif
    for (auto [token, mask] : {std::pair<std::string, std::string>{"<home>", home}, {"<user>", user}}) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + mask.size()))
            text.replace(at, token.size(), mask);
    }
    return text;
}

TEST(AccountMask, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::string home;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"under the home folder", {"ann"}, "/home/ann", "/home/ann/Documents", "<home>/Documents"},
        {"the home folder itself, quoted", {}, "/home/ann", "\"/home/ann\" and /home/ann", "\"<home>\" and <home>"},
        {"the home folder given with a separator", {}, "/home/ann/", "/home/ann/x", "<home>/x"},
        {"a longer folder is not the home folder", {}, "/home/ann", "/home/ann2/x", "/home/ann2/x"},
        {"a name elsewhere", {"ann"}, "/home/ann", "\\\\server\\users\\ann\\Documents",
         "\\\\server\\users\\<user>\\Documents"},
        {"a name inside a word", {"ann"}, "", "/srv/joanna", "/srv/jo<user>a"},
        {"the longest name first", {"ann", "annmarie"}, "", "/srv/annmarie/ann", "/srv/<user>/<user>"},
        {"a short name as a whole folder name", {"jo"}, "", "/srv/jo/joined/jo", "/srv/<user>/joined/<user>"},
        {"a short name before a colon or in brackets", {"jo"}, "", "jo: (jo) jox", "<user>: (<user>) jox"},
        {"an empty name masks nothing", {""}, "", "/srv/x", "/srv/x"},
        {"no home folder known", {"ann"}, "", "/home/ann/x", "/home/<user>/x"},
        {"the home folder holding a longer name", {"ann"}, "/home/annmarie", "/home/annmarie/x", "<home>/x"},
#ifdef _WIN32
        {"names in another case", {"Ann"}, "C:\\Users\\Ann", "c:\\users\\ANN\\Documents and D:\\ANN",
         "<home>\\Documents and D:\\<user>"},
#else
        {"names in another case", {"ann"}, "/home/ann", "/home/ANN/Documents and /srv/ANN",
         "/home/ANN/Documents and /srv/ANN"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountMask mask(c.names, c.home);
        EXPECT_EQ(mask(c.text), expand(c.expected));
    }
}

}  // namespace
}  // namespace tolvera
