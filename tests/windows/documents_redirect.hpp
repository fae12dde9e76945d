#pragma once

// Moves the user's Documents known folder elsewhere for the life of the object, as OneDrive's
// folder backup or a user's move does: through the registry value that Windows (and Wine) keep
// for it. The old value comes back afterwards, or is removed when there was none.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvera::wintest {

class DocumentsRedirect {
public:
    explicit DocumentsRedirect(const std::filesystem::path& to) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            std::vector<BYTE> data(size);
            if (RegQueryValueExW(key_, kValue, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
                data.resize(size);
                saved_ = Saved{type, std::move(data)};
            }
        }
        const std::wstring& text = to.native();
        ok_ = RegSetValueExW(key_, kValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    ~DocumentsRedirect() {
        if (!key_) return;
        if (saved_) {
            RegSetValueExW(key_, kValue, 0, saved_->type, saved_->data.data(), DWORD(saved_->data.size()));
        } else {
            RegDeleteValueW(key_, kValue);
        }
        RegCloseKey(key_);
    }
    DocumentsRedirect(const DocumentsRedirect&) = delete;
    DocumentsRedirect& operator=(const DocumentsRedirect&) = delete;

    bool ok() const { return ok_; }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    static constexpr const wchar_t* kValue = L"Personal";
    struct Saved {
        DWORD type;
        std::vector<BYTE> data;
    };
    HKEY key_ = nullptr;
    std::optional<Saved> saved_;
    bool ok_ = false;
};

}  // namespace tolvera::wintest
