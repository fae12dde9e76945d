#include <gtest/gtest.h>

#include <iterator>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "detect/map_verify.hpp"
#include "platform/files.hpp"
#include "platform/files_windows.hpp"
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

// Files On-Demand and other storage drivers put reparse tags of their own on ordinary files and
// folders; only name surrogates lead elsewhere. Wine makes none of these, so the rule is checked
// on the attributes and tags a Windows machine reports.
TEST(EntryKindWindows, OnlyNameSurrogateReparseTagsAreLinks) {
    using platform::FileKind;
    using platform::Links;
    constexpr std::uint32_t file = FILE_ATTRIBUTE_ARCHIVE, folder = FILE_ATTRIBUTE_DIRECTORY;
    constexpr std::uint32_t reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    // A placeholder that is not on the disk yet, as the sync client leaves it.
    constexpr std::uint32_t online = FILE_ATTRIBUTE_OFFLINE | 0x00400000 /* RECALL_ON_DATA_ACCESS */;
    struct Case {
        const char* name;
        std::uint32_t attributes, tag;
        bool disk;
        Links opened;
        FileKind kind;
    } cases[] = {
        {"plain file", file, 0, true, Links::Refuse, FileKind::Regular},
        {"plain folder", folder, 0, true, Links::Refuse, FileKind::Directory},
        {"pipe or device", file, 0, false, Links::Refuse, FileKind::Other},
        {"symbolic link", file | reparse, 0xA000000C, true, Links::Refuse, FileKind::Link},
        {"folder symbolic link", folder | reparse, 0xA000000C, true, Links::Refuse, FileKind::Link},
        {"junction", folder | reparse, 0xA0000003, true, Links::Refuse, FileKind::Link},
        {"WSL symbolic link", file | reparse, 0xA000001D, true, Links::Refuse, FileKind::Link},
        {"container link", file | reparse, 0xA0000027, true, Links::Refuse, FileKind::Link},
        {"cloud file, hydrated", file | reparse, 0x9000001A, true, Links::Refuse, FileKind::Regular},
        {"cloud file, online only", file | reparse | online, 0x9000301A, true, Links::Refuse, FileKind::Regular},
        {"cloud folder", folder | reparse, 0x9000001A, true, Links::Refuse, FileKind::Directory},
        {"OneDrive tag", file | reparse, 0x80000021, true, Links::Refuse, FileKind::Regular},
        {"deduplicated file", file | reparse, 0x80000013, true, Links::Refuse, FileKind::Regular},
        {"compressed system file", file | reparse, 0x80000017, true, Links::Refuse, FileKind::Regular},
        {"app execution alias", file | reparse, 0x8000001B, true, Links::Refuse, FileKind::Regular},
        {"reparse bit with a tag that cannot be read", file | reparse, 0, true, Links::Refuse, FileKind::Regular},
        {"opened following links", file | reparse, 0xA000000C, true, Links::Follow, FileKind::Regular},
        {"folder opened following links", folder | reparse, 0xA0000003, true, Links::Follow, FileKind::Directory},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::entryKind(c.attributes, c.tag, c.disk, c.opened), c.kind) << c.name;
}

TEST(LongPathFormWindows, LongAbsolutePathsGetTheLongFormAndOthersStayAsTheyAre) {
    const std::wstring deep = L"\\" + std::wstring(120, L'a') + L"\\" + std::wstring(120, L'b') + L"\\map.w3x";
    struct Case {
        const char* name;
        std::wstring in, out;
    } cases[] = {
        {"short", L"C:\\maps\\a.w3x", L"C:\\maps\\a.w3x"},
        {"long drive path", L"C:" + deep, L"\\\\?\\C:" + deep},
        {"long, with dots and forward slashes", L"C:/x/../y/./" + deep.substr(1), L"\\\\?\\C:\\y" + deep},
        {"long share path", L"\\\\server\\share" + deep, L"\\\\?\\UNC\\server\\share" + deep},
        {"already in the long form", L"\\\\?\\C:" + deep, L"\\\\?\\C:" + deep},
        {"long but relative", deep.substr(1), deep.substr(1)},
        {"247 units", L"C:\\" + std::wstring(244, L'c'), L"C:\\" + std::wstring(244, L'c')},
        {"248 units", L"C:\\" + std::wstring(245, L'c'), L"\\\\?\\C:\\" + std::wstring(245, L'c')},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::longPathForm(c.in), c.out) << c.name;
}

// A map deep in nested folders: the path is past MAX_PATH, which the old calls refuse unless
// the path comes in its long form.
TEST(LongPathsWindows, AMapPathLongerThan260CharactersIsHashed) {
    wintest::TempFolder dir;
    // Made and removed through the long form, which works whatever the test binary declares.
    std::vector<std::wstring> made = {L"\\\\?\\" + dir.path().wstring()};
    for (int i = 0; i < 4; ++i) {
        made.push_back(made.back() + L"\\" + std::wstring(70, static_cast<wchar_t>(L'k' + i)));
        ASSERT_TRUE(CreateDirectoryW(made.back().c_str(), nullptr)) << GetLastError();
    }
    const std::wstring path = made.back() + L"\\오래된 숲.w3x";
    struct RemoveOnExit {
        const std::vector<std::wstring>& folders;
        std::wstring file;
        ~RemoveOnExit() {
            DeleteFileW(file.c_str());
            for (auto f = folders.rbegin(); f + 1 != folders.rend(); ++f) RemoveDirectoryW(f->c_str());
        }
    } removeOnExit{made, path};
    {
        win::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(h) << GetLastError();
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(h.get(), "map bytes", 9, &put, nullptr));
    }
    const std::string plain = win::toUtf8(std::wstring_view(path).substr(4));
    ASSERT_GT(plain.size(), 300u);

    auto hash = hashMap(Context::background(), plain);
    ASSERT_TRUE(hash) << hash.error().text;
    EXPECT_EQ(*hash, hexLower(sha256("map bytes")));
    auto entry = platform::lookupEntry(*platform::pathFromUtf8(plain));
    ASSERT_TRUE(entry) << entry.error().text;
    EXPECT_EQ(entry->kind, platform::FileKind::Regular);
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HeldFilesWindows, ARenameWaitsForAShortHolderAndGivesUpAfterItsPatience) {
    wintest::TempFolder dir;
    auto ctx = Context::background();
    auto from = dir.write("new.pld", "new"), to = dir.write("old.pld", "old");
    {
        wintest::HeldFile scanner(to, std::chrono::milliseconds(2000));
        ASSERT_TRUE(scanner.held());
        // Held without delete sharing, the file cannot be replaced: not at once, nor within a
        // patience shorter than the hold.
        auto impatient = platform::renameReplacing(from, to);
        ASSERT_FALSE(impatient);
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(platform::renameReplacing(from, to, {ctx, std::chrono::milliseconds(300)}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    }
    wintest::HeldFile scanner(to, std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    auto patient = platform::renameReplacing(from, to, {ctx, std::chrono::seconds(10)});
    ASSERT_TRUE(patient) << patient.error().text;
    EXPECT_TRUE(*patient);
    EXPECT_EQ(readAll(to), "new");
}

TEST(HeldFilesWindows, AReadOnlyFileIsReplaced) {
    wintest::TempFolder dir;
    auto from = dir.write("new.exe", "new"), to = dir.write("old.exe", "old");
    ASSERT_TRUE(SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_READONLY));
    auto moved = platform::renameReplacing(from, to);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(readAll(to), "new");
}

}  // namespace
}  // namespace tolvera
