#pragma once

#include <chrono>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/state.hpp"

namespace tolvera {

inline constexpr const char* kProcessListFailed = "리포지드 프로세스를 조회하지 못했습니다";
inline constexpr auto kProcessListLimit = std::chrono::seconds(8);

// The running game processes with the one map each holds open (8-second budget for the whole call,
// map look-ups included). On error the list is empty. Platform unit: game_processes_linux.cpp /
// game_processes_windows.cpp.
Result<std::vector<GameProcess>> gameProcesses(const ContextPtr& ctx);

// The player's running processes whose image is named "Warcraft III.exe", "WarcraftIII.exe" or
// "war3.exe" (any letter case), by ascending process number, with their executable paths (empty
// where the system does not tell it); `MapPath` stays empty. Another user's are left out: on
// Windows another session's or user's, on Linux one whose open files the system refuses. Fails
// with kProcessListFailed.
Result<std::vector<GameProcess>> listGameProcesses();

}  // namespace tolvera
