#pragma once

#include <memory>

#include "base/error.hpp"

namespace tolvera {

class Companion;
class Updater;

inline constexpr const char* kUpdateTextVerifying = "다운로드 완료 · 파일과 배포 서명을 검증합니다";
inline constexpr const char* kUpdateTextInstalling = "검증 완료 · 새 버전을 준비합니다";

// The start-up's listeners for the updater's verifying and installing events: each moves the
// companion's update phase on.
void listenForUpdateEvents(Updater& updater, const std::shared_ptr<Companion>& companion);

// One update run, from the check to the restart, reported in the companion's state. One at a time
// (`updates`): a call while another runs returns at once. Holds new bridge requests off for the
// restart (`bridgeWork`) and ends the lifetime context once the restart is under way.
Status CheckUpdates(Companion& companion);

}  // namespace tolvera
