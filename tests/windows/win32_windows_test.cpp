#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/files.hpp"
#include "platform/win32.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

bool hasHangul(std::wstring_view text) {
    return std::ranges::any_of(text, [](wchar_t c) { return c >= 0xAC00 && c <= 0xD7A3; });
}

// What the system says, in a language whose text is not ASCII, arrives as UTF-8: the narrow
// message functions would give it in the ANSI code page.
TEST(Win32ErrorText, TheSystemsTextInKoreanArrivesAsUtf8) {
    std::string text = win::errorText(ERROR_FILE_NOT_FOUND, nullptr, MAKELANGID(LANG_KOREAN, SUBLANG_KOREAN));
    if (text == "Windows error 2") GTEST_SKIP() << "this system has no Korean message texts";
    auto wide = win::toWide(text);
    ASSERT_TRUE(wide) << "not UTF-8";
    EXPECT_TRUE(hasHangul(*wide)) << text;
    EXPECT_FALSE(text.ends_with('\n') || text.ends_with('\r') || text.ends_with(' ')) << text;
    // A code without a text still says which one it was.
    EXPECT_EQ(win::errorText(0x2000FFFF), "Windows error 536936447");
}

// Run once more by scripts/test.d/50-windows.sh in a Korean Wine: a real failure of a file
// function reaches its caller in the user's language, as UTF-8.
TEST(Win32ErrorText, FileFailuresInTheUsersLanguageAreUtf8) {
    wintest::TempFolder dir;
    auto missing = platform::ReadOnlyFile::open(dir.path() / L"없는 지도.w3x", platform::Links::Follow);
    ASSERT_FALSE(missing);
    auto wide = win::toWide(missing.error().text);
    ASSERT_TRUE(wide) << "not UTF-8";
    EXPECT_EQ(missing.error().text, win::errorText(ERROR_FILE_NOT_FOUND));
    if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_KOREAN)
        GTEST_SKIP() << "the user's language here is not Korean; the Korean run checks the language";
    EXPECT_TRUE(hasHangul(*wide)) << missing.error().text;
}

}  // namespace
}  // namespace tolvera
