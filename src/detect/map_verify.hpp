#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/state.hpp"

namespace tolvera {

class Companion;

inline constexpr const char* kMapComparing = "공식 배포본과 비교 중";
inline constexpr const char* kMapReady = "게임 연결 준비 완료";
inline constexpr const char* kMapUnknown = "미등록 또는 허용되지 않은 파일 · 수정 여부 단정 불가";
inline constexpr const char* kMapWaiting = "게임 연결 대기";
inline constexpr const char* kMapChanged = "맵이 변경되었습니다. 다시 검사하세요";
inline constexpr const char* kMapBadPath = "맵 파일 경로가 올바르지 않습니다";
inline constexpr const char* kMapBadFile = "512MB 이하의 일반 맵 파일을 선택하세요";
inline constexpr const char* kMapChangedWhileHashing = "검사 중 맵 파일이 변경되었습니다";
inline constexpr const char* kMapHashStopped = "map hashing stopped";

inline constexpr std::uint64_t kMaxMapBytes = 536'870'912;  // 512 MiB

// SHA-256 of a map file (absolute .w3x/.w3m path, 1 byte to 512 MiB) in lower-case hex. Fails
// when the file's size or modification time changed while it was read, and with "map hashing
// stopped" as soon as `ctx` ends (a large map on slow storage must not outlast a request's
// budget or the program's stop). Takes no lock, changes no state; safe from any thread.
// `afterFirstRead` runs once after the first block was read (tests change the file there).
Result<std::string> hashMap(const ContextPtr& ctx, std::string_view path,
                            const std::function<void()>& afterFirstRead = nullptr);

// The service's answer to "/v1/maps".
struct MapList {
    std::vector<MapRelease> maps;
};
void from_json(const nlohmann::json& j, MapList& v);

// Checks the map at `path` against the official releases and records the outcome in the
// companion's state (path, hash, release, status). One at a time, with the slot listing
// (`actions`); fails with kBusy while another runs, and with the credentials gate's text.
Status verifyMap(Companion& companion, const std::string& path);
// Ends the current verification on `text`: no release, no slots.
void mapFailure(Companion& companion, const std::string& text);
// mapFailure with kMapChanged for a bridge whose fresh hash of `path`
// differed from `hash`, the verification it compared: only while the state still holds that one.
void mapChanged(Companion& companion, const std::string& path, const std::string& hash);

}  // namespace tolvera
