#include <gtest/gtest.h>

#include <system_error>

#include "platform/files.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

TEST(ReadOnlyFileWindows, ReadsAFileByItsUtf8NameWhileTheWriterKeepsIt) {
    wintest::TempFolder dir;
    const std::string name = "맵 폴더\\오래된 숲.w3x";
    auto written = dir.write(name, "map bytes");
    auto path = platform::pathFromUtf8(wintest::utf8(dir.path()) + "\\" + name);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->wstring(), written.wstring());

    // The game holds its map open for writing; reading must share with it.
    HANDLE writer = CreateFileW(written.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    win::UniqueHandle holdWriter(writer);

    for (auto links : {platform::Links::Follow, platform::Links::Refuse}) {
        auto file = platform::ReadOnlyFile::open(*path, links);
        ASSERT_TRUE(file) << file.error().text;
        auto meta = file->meta();
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->kind, platform::FileKind::Regular);
        EXPECT_EQ(meta->size, 9u);
        std::string bytes(16, '\0');
        auto got = file->read(bytes.data(), bytes.size());
        ASSERT_TRUE(got);
        EXPECT_EQ(bytes.substr(0, *got), "map bytes");
    }
}

TEST(ReadOnlyFileWindows, FoldersOpenAsFoldersAndMissingFilesReportThePlatformsText) {
    wintest::TempFolder dir;
    auto folder = platform::ReadOnlyFile::open(dir.path(), platform::Links::Follow);
    ASSERT_TRUE(folder) << folder.error().text;
    EXPECT_EQ(folder->meta()->kind, platform::FileKind::Directory);

    auto missing = platform::ReadOnlyFile::open(dir.path() / L"missing.w3x", platform::Links::Follow);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, win::errorText(ERROR_FILE_NOT_FOUND));
}

TEST(PathFromUtf8Windows, TextThatIsNotUtf8FailsInsteadOfThrowing) {
    EXPECT_FALSE(platform::pathFromUtf8("C:\\maps\\\xff.w3x"));
}

}  // namespace
}  // namespace tolvera
