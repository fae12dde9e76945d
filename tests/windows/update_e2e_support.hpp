#pragma once

// The update end to end under Wine: a stand-in for the program (update_test_app_*: the real
// companion, release source and Windows updater, no window) reports each start as <pid>.started
// and each run's outcome as <pid>.result in a reports folder, and ends when its stop event is set.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera::wintest {

// Makes `version` the dev service's Windows release, served from `file`; the answer's status.
inline long publishRelease(const std::string& version, const std::filesystem::path& file) {
    nlohmann::json body = {{"platform", "windows"}, {"version", version}, {"path", hostPath(file).value_or("")}};
    return devControl("POST", "/__dev/release", body).first;
}

// Starts the stand-in at `exe` against the dev service at `origin`.
inline std::unique_ptr<Process> startUpdateTestApp(const std::filesystem::path& exe, const std::string& origin,
                                                   const std::filesystem::path& reports,
                                                   const std::filesystem::path& log,
                                                   std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
    env.emplace_back(L"TOLVERA_TEST_ORIGIN", pathFromUtf8(origin).wstring());
    env.emplace_back(L"TOLVERA_TEST_REPORT", reports.wstring());
    return Process::start(exe, {}, {.env = std::move(env), .log = log});
}

// The stand-ins that reported a start, other than `pid`.
inline std::vector<DWORD> startedOtherThan(const std::filesystem::path& reports, DWORD pid) {
    std::vector<DWORD> pids;
    for (auto& e : std::filesystem::directory_iterator(reports)) {
        if (e.path().extension() != ".started") continue;
        DWORD p = std::stoul(e.path().stem().string());
        if (p != pid) pids.push_back(p);
    }
    return pids;
}

// Asks a stand-in that did not restart to end, through its stop event; its exit status.
inline std::optional<DWORD> stopUpdateTestApp(DWORD pid) {
    win::UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
    if (!process) return std::nullopt;
    std::wstring name = L"Local\\tolvera-update-test-stop-" + std::to_wstring(pid);
    win::UniqueHandle stop(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (stop) SetEvent(stop.get());
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

}  // namespace tolvera::wintest
