#include <gtest/gtest.h>

#include <functional>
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

// The system calls of the file seam, replaced for one test and put back whatever happens.
struct SwappedCalls {
    explicit SwappedCalls(const platform::FileCalls& calls) { platform::fileCalls() = calls; }
    ~SwappedCalls() { platform::fileCalls() = platform::FileCalls{}; }
};

// A cloud placeholder: Wine has no reparse points on files, so the handle opened on the entry
// itself (with FILE_FLAG_OPEN_REPARSE_POINT) is made to carry one; the open through the point's
// driver lands on the file, or on another one when the driver is not to be trusted.
constexpr DWORD kCloudPlaceholderTag = 0x9000601A;  // IO_REPARSE_TAG_CLOUD_6
struct Placeholder {
    bool isPlaceholder = true;
    std::wstring servedFrom;  // empty: the same file
    HANDLE entry = INVALID_HANDLE_VALUE, served = INVALID_HANDLE_VALUE, lastAsked = nullptr;
    std::vector<DWORD> openFlags;
} placeholder;

HANDLE WINAPI placeholderOpen(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE model) {
    placeholder.openFlags.push_back(flags);
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) {
        return placeholder.entry = CreateFileW(path, access, share, security, disposition, flags, model);
    }
    const wchar_t* from = placeholder.servedFrom.empty() ? path : placeholder.servedFrom.c_str();
    return placeholder.served = CreateFileW(from, access, share, security, disposition, flags, model);
}

BOOL WINAPI placeholderInformation(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    placeholder.lastAsked = h;
    if (!GetFileInformationByHandle(h, info)) return FALSE;
    if (placeholder.isPlaceholder && h == placeholder.entry) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
}

BOOL WINAPI placeholderInformationEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    if (placeholder.isPlaceholder && h == placeholder.entry && kind == FileAttributeTagInfo) {
        auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(out);
        tag->FileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
        tag->ReparseTag = kCloudPlaceholderTag;
        return TRUE;
    }
    return GetFileInformationByHandleEx(h, kind, out, size);
}

// A placeholder's bytes come only through its driver: opened without following links, it is opened
// again through the point, and that handle is kept only when it is the same file.
TEST(ReadOnlyFileWindows, ACloudPlaceholderIsReadThroughItsDriverOnlyWhenThatIsTheSameFile) {
    wintest::TempFolder dir;
    auto file = dir.write("map.w3x", "placeholder bytes"), other = dir.write("other.w3x", "other bytes");
    struct Case {
        const char* name;
        bool isPlaceholder;
        std::wstring servedFrom;
        std::size_t opens;
        const char* bytes;  // none: refused
    };
    const Case cases[] = {
        {"a plain file is opened once", false, L"", 1, "placeholder bytes"},
        {"a placeholder is read through its driver", true, L"", 2, "placeholder bytes"},
        {"a driver that serves another file is refused", true, other.wstring(), 2, nullptr},
    };
    SwappedCalls swapped({.createFile = placeholderOpen,
                          .fileInformation = placeholderInformation,
                          .fileInformationEx = placeholderInformationEx});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeholder = Placeholder{c.isPlaceholder, c.servedFrom};
        auto f = platform::ReadOnlyFile::open(file, platform::Links::Refuse);
        ASSERT_EQ(placeholder.openFlags.size(), c.opens);
        EXPECT_TRUE(placeholder.openFlags[0] & FILE_FLAG_OPEN_REPARSE_POINT);
        if (c.opens > 1) {
            EXPECT_FALSE(placeholder.openFlags[1] & FILE_FLAG_OPEN_REPARSE_POINT);
        }
        if (!c.bytes) {
            EXPECT_FALSE(f);
            continue;
        }
        ASSERT_TRUE(f) << f.error().text;
        char buffer[64];
        auto got = f->read(buffer, sizeof buffer);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(std::string(buffer, *got), c.bytes);
        // What is read is the handle that was kept: the driver's, for a placeholder.
        ASSERT_TRUE(f->meta());
        EXPECT_EQ(placeholder.lastAsked, c.isPlaceholder ? placeholder.served : placeholder.entry);
        EXPECT_EQ(f->meta()->kind, platform::FileKind::Regular);
    }
}

// A file that another program holds for a moment answers one of three errors; each is waited out
// within the patience, and any other error fails at once.
struct HeldCall {
    DWORD error = 0;
    int failures = 0;
    int calls = 0;
} heldCall;

bool heldAgain(DWORD& error) {
    if (heldCall.calls++ >= heldCall.failures) return false;
    error = heldCall.error;
    return true;
}
BOOL WINAPI heldMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    DWORD error = 0;
    if (heldAgain(error)) {
        SetLastError(error);
        return FALSE;
    }
    return MoveFileExW(from, to, flags);
}
BOOL WINAPI heldDelete(LPCWSTR path) {
    DWORD error = 0;
    if (heldAgain(error)) {
        SetLastError(error);
        return FALSE;
    }
    return DeleteFileW(path);
}

TEST(HeldFilesWindows, SharingAccessAndLockViolationsAreWaitedOutAndOtherErrorsAreNot) {
    struct Case {
        const char* name;
        DWORD error;
        bool retried;
    };
    const Case cases[] = {
        {"sharing violation: open without delete sharing", ERROR_SHARING_VIOLATION, true},
        {"access denied: deleted while still open", ERROR_ACCESS_DENIED, true},
        {"lock violation: a range locked", ERROR_LOCK_VIOLATION, true},
        {"a full disk", ERROR_DISK_FULL, false},
        {"a write-protected medium", ERROR_WRITE_PROTECT, false},
    };
    auto ctx = Context::background();
    const platform::Patience patience{ctx, std::chrono::seconds(10)};
    SwappedCalls swapped({.moveFile = heldMove, .deleteFile = heldDelete});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wintest::TempFolder dir;
        auto from = dir.write("new.pld", "new"), to = dir.write("old.pld", "old");
        heldCall = {c.error, 3};
        auto moved = platform::renameReplacing(from, to, patience);
        EXPECT_EQ(bool(moved), c.retried);
        EXPECT_EQ(heldCall.calls, c.retried ? 4 : 1);

        heldCall = {c.error, 3};
        auto removed = platform::removeEntry(dir.write("gone.pld", "x"), patience);
        EXPECT_EQ(bool(removed), c.retried);
        EXPECT_EQ(heldCall.calls, c.retried ? 4 : 1);
    }
}

// The temporary file of a durable write may be left from an earlier try and still be open in a
// scanner: it cannot be deleted (the new one then cannot be made: the name exists), or its
// deletion is pending and the name is refused until the scanner lets go. Both are waited out.
struct TempLeftover {
    std::wstring temp;
    DWORD deleteError = 0;  // 0: the system's answer
    DWORD createError = 0;
    int failures = 0;
    int failed = 0;
} leftover;

BOOL WINAPI leftoverDelete(LPCWSTR path) {
    if (path == leftover.temp && leftover.deleteError && leftover.failed < leftover.failures) {
        ++leftover.failed;
        SetLastError(leftover.deleteError);
        return FALSE;
    }
    return DeleteFileW(path);
}
HANDLE WINAPI leftoverCreate(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE model) {
    if (path == leftover.temp && leftover.createError && leftover.failed < leftover.failures) {
        ++leftover.failed;
        SetLastError(leftover.createError);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path, access, share, security, disposition, flags, model);
}

TEST(HeldFilesWindows, ADurableWriteWaitsOutALeftoverTemporaryFileThatIsHeldOrPendingDeletion) {
    struct Case {
        const char* name;
        DWORD deleteError, createError;
    };
    const Case cases[] = {
        {"held without delete sharing", ERROR_SHARING_VIOLATION, 0},
        {"pending deletion", 0, ERROR_ACCESS_DENIED},
    };
    auto ctx = Context::background();
    SwappedCalls swapped({.createFile = leftoverCreate, .deleteFile = leftoverDelete});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wintest::TempFolder dir;
        auto temp = dir.write("answer.txt.tmp", "left from an earlier try"), target = dir.path() / "answer.txt";
        leftover = {platform::longPathForm(temp), c.deleteError, c.createError, 3};
        auto written = platform::writeFileDurably(temp, target, "answer", {ctx, std::chrono::seconds(10)});
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(readAll(target), "answer");
        EXPECT_EQ(leftover.failed, 3);
    }
}

// Past the old limit every call gets the long form; the calls themselves are the system's only in
// name here: each path is written down and the call fails as for a missing folder.
std::vector<std::wstring> handedOver;
HANDLE WINAPI recordOpen(LPCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    handedOver.emplace_back(path);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI recordMove(LPCWSTR from, LPCWSTR to, DWORD) {
    handedOver.emplace_back(from);
    handedOver.emplace_back(to);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}
BOOL WINAPI recordPath(LPCWSTR path) {
    handedOver.emplace_back(path);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}
HANDLE WINAPI recordFind(LPCWSTR path, LPWIN32_FIND_DATAW) {
    handedOver.emplace_back(path);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

TEST(LongPathsWindows, EveryCallOfTheFileSeamGetsAPathPastTheLimitInItsLongForm) {
    wintest::TempFolder dir;
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 4; ++i) deep /= std::wstring(70, static_cast<wchar_t>(L'k' + i));
    const auto file = deep / L"오래된 숲.w3x", other = deep / L"새 숲.w3x";
    ASSERT_GT(file.native().size(), 300u);
    auto ctx = Context::background();
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"lookupEntry", [&] { (void)platform::lookupEntry(file); }},
        {"ReadOnlyFile::open", [&] { (void)platform::ReadOnlyFile::open(file, platform::Links::Refuse); }},
        {"renameReplacing", [&] { (void)platform::renameReplacing(file, other); }},
        {"removeEntry", [&] { (void)platform::removeEntry(file); }},
        {"listNames", [&] { (void)platform::listNames(deep); }},
        {"writeFileDurably", [&] { (void)platform::writeFileDurably(other, file, "x", {ctx, {}}); }},
    };
    SwappedCalls swapped({.createFile = recordOpen,
                          .moveFile = recordMove,
                          .deleteFile = recordPath,
                          .removeDirectory = recordPath,
                          .findFirstFile = recordFind});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handedOver.clear();
        c.call();
        ASSERT_FALSE(handedOver.empty());
        for (const auto& p : handedOver) EXPECT_TRUE(p.starts_with(L"\\\\?\\")) << win::toUtf8(p);
    }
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
