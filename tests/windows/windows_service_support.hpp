#pragma once

// What the end-to-end tests need beside the dev service's remote control (dev_service_remote.hpp):
// the host's path of a file for the dev service to read, and bounded waits.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dev_service_remote.hpp"
#include "support/eventually.hpp"

namespace tolvera::wintest {

inline constexpr const char* kNoDevService =
    "needs the dev service: TOLVERA_TEST_SERVICE names its origin (set by scripts/test.d/50-windows.sh)";

// A request to the dev service by path or by a full address on it (a page it handed out).
inline std::pair<long, std::string> devGet(const std::string& pathOrUrl) {
    auto origin = devServiceOrigin();
    if (!origin) return {0, {}};
    return devControl("GET", pathOrUrl.starts_with(*origin) ? pathOrUrl.substr(origin->size()) : pathOrUrl);
}

// The Linux path of a file under Wine, for the dev service that reads it there; nothing on a
// Windows that is not Wine.
inline std::optional<std::string> hostPath(const std::filesystem::path& file) {
    using WineUnixName = char*(__cdecl*)(const wchar_t*);
    auto fn = reinterpret_cast<WineUnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return std::nullopt;
    char* unixName = fn(std::filesystem::absolute(file).c_str());
    if (!unixName) return std::nullopt;
    std::string out(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return out;
}

// test::eventually for conditions that ask another process or the page, looked at less often so
// that the asking does not load the machine under Wine.
inline bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return test::eventually(ready, limit, std::chrono::milliseconds(50));
}

}  // namespace tolvera::wintest
