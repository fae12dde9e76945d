#include "uninstall_entry.hpp"

#include <vector>

#include "platform/win32.hpp"

namespace tolvera::win32shell {

namespace fs = std::filesystem;

namespace {

// A folder as text to compare: absolute, without a trailing separator. Windows compares names
// without regard to case.
std::wstring comparable(const fs::path& folder) {
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    std::wstring text = (ec ? folder : absolute).lexically_normal().wstring();
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    std::wstring x = comparable(a), y = comparable(b);
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

// The files directly in `folder`, in KiB rounded up: the program, the uninstaller and the
// updater's leftovers.
DWORD folderKiB(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            auto size = it->file_size(sizeError);
            if (!sizeError) bytes += size;
        }
    }
    return static_cast<DWORD>((bytes + 1023) / 1024);
}

}  // namespace

Result<UninstallEntryRefresh> refreshUninstallEntry(HKEY root, const std::wstring& key, const fs::path& programFolder,
                                                    std::string_view version) {
    HKEY entry = nullptr;
    LSTATUS opened = RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &entry);
    if (opened == ERROR_FILE_NOT_FOUND) return UninstallEntryRefresh::NoEntry;
    if (opened != ERROR_SUCCESS) return fail("cannot open the uninstall entry: " + win::errorText(DWORD(opened)));
    struct Closer {
        HKEY h;
        ~Closer() { RegCloseKey(h); }
    } closer{entry};

    std::vector<wchar_t> location(1024);
    DWORD size = DWORD(location.size() * sizeof(wchar_t));
    LSTATUS read = RegGetValueW(entry, nullptr, L"InstallLocation", RRF_RT_REG_SZ, nullptr, location.data(), &size);
    if (read == ERROR_MORE_DATA) {
        location.resize(size / sizeof(wchar_t) + 1);
        size = DWORD(location.size() * sizeof(wchar_t));
        read = RegGetValueW(entry, nullptr, L"InstallLocation", RRF_RT_REG_SZ, nullptr, location.data(), &size);
    }
    if (read != ERROR_SUCCESS || !sameFolder(fs::path(location.data()), programFolder)) {
        return UninstallEntryRefresh::OtherFolder;
    }

    auto wideVersion = win::toWide(version);
    if (!wideVersion) return std::unexpected(wideVersion.error());
    DWORD kib = folderKiB(programFolder);
    LSTATUS wroteVersion =
        RegSetValueExW(entry, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideVersion->c_str()),
                       DWORD((wideVersion->size() + 1) * sizeof(wchar_t)));
    LSTATUS wroteSize = RegSetValueExW(entry, L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kib), sizeof kib);
    if (wroteVersion != ERROR_SUCCESS || wroteSize != ERROR_SUCCESS) {
        return fail("cannot write the uninstall entry: " +
                    win::errorText(DWORD(wroteVersion != ERROR_SUCCESS ? wroteVersion : wroteSize)));
    }
    return UninstallEntryRefresh::Updated;
}

Result<UninstallEntryRefresh> refreshOwnUninstallEntry(std::string_view version) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return fail(win::lastErrorText("cannot name the program file"));
        if (n < path.size()) break;
        path.resize(path.size() * 2);
    }
    return refreshUninstallEntry(HKEY_CURRENT_USER, kUninstallEntryKey, fs::path(path.data()).parent_path(), version);
}

}  // namespace tolvera::win32shell
