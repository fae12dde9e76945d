/*
 * Checks the code alphabet from two sides: the value compiled into settings, and the cmake script
 * that accepts or refuses a value at configure time. Both tests hold it to 90 different characters
 * without double quote or backslash. The second one runs each candidate through a child cmake
 * process and compares the exit status with the table.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/settings.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

const std::string kDefault =
    "!#$%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";

// Runs the configure-time check on `value` in a cmake child; true when configuring would accept it.
bool configureAccepts(const std::string& value) {
    test::TempDir dir;
    // The value travels in a file, not on the command line, so quotes, backslashes and tabs reach
    // the script without being changed by the shell.
    auto file = dir.path() / "alphabet.txt";
    test::writeFile(file, value);
    std::string cmd = std::string("'") + TOLVERA_CMAKE_COMMAND + "' -DTOLVERA_CODE_ALPHABET_FILE='" + file.string() +
                      "' -P '" + TOLVERA_SOURCE_DIR + "/cmake/CodeAlphabet.cmake' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // A child that could not be started or was ended by a signal counts as a refusal, like a
    // non-zero exit status.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

TEST(CodeAlphabet, BuiltInValueHasTheRequiredShape) {
    std::string a = settings::kCodeAlphabet;
    EXPECT_EQ(a.size(), 90u);
    EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 90u);
    EXPECT_EQ(a.find('"'), std::string::npos);
    EXPECT_EQ(a.find('\\'), std::string::npos);
}

TEST(CodeAlphabet, ConfigureRefusesBrokenValues) {
    std::string swapped = kDefault;
    std::swap(swapped[0], swapped[89]);
    // The repeated, quote, backslash, tab, del and non-ASCII cases keep 90 bytes (the last one is
    // 88 + 2), so a length check alone would let them through.
    struct Case {
        std::string name;
        std::string value;
        bool accepted;
    } cases[] = {
        {"default", kDefault, true},
        {"other_order", swapped, true},
        {"with_space_for_tilde", kDefault.substr(0, 89) + " ", true},
        {"89_characters", kDefault.substr(0, 89), false},
        {"91_characters", kDefault + "'", false},
        {"repeated_character", kDefault.substr(0, 89) + "A", false},
        {"double_quote", kDefault.substr(0, 89) + "\"", false},
        {"backslash", kDefault.substr(0, 89) + "\\", false},
        {"tab", kDefault.substr(0, 89) + "\t", false},
        {"del", kDefault.substr(0, 89) + "\x7f", false},
        {"non_ascii_of_two_bytes", kDefault.substr(0, 88) + "\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(configureAccepts(c.value), c.accepted) << c.name;
}

}  // namespace
}  // namespace tolvera
