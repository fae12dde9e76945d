#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The machinery both bridges share: the bridge folder, claiming one request file, clearing the
// bridge's own files, and the Preload answer scripts with their forty durable copies.
namespace tolvera {

class Companion;

inline constexpr const char* kNoDocumentsFolder = "사용자 문서 폴더를 확인할 수 없습니다";
inline constexpr const char* kInvalidRequestFile = "invalid request file";
inline constexpr const char* kRequestFileReplaced = "request file replaced";
inline constexpr const char* kRequestChanged = "request changed while reading";
inline constexpr const char* kUnsafeBridgeResponse = "unsafe bridge response";

// The bridge status while a folder that cannot be moved holds the request's or the processing
// name, followed by its path: no request can be handed over until someone removes it.
inline constexpr const char* kBridgeBlocked = "브리지 폴더에 치울 수 없는 항목이 있어 요청을 받을 수 없습니다: ";
// The bridge status once a blocked hand-off is free again, and while the file bridge waits.
inline constexpr const char* kBridgeWaiting = "보호 브리지 대기 중";

inline constexpr const char* kRequestFileName = "request.pld";
inline constexpr const char* kProcessingFileName = "request.processing";
// Folders found under those names are moved to this name and 16 hex digits, and left alone.
inline constexpr const char* kAsidePrefix = "request.aside-";
inline constexpr std::size_t kMaxRequestFileBytes = 16'384;
inline constexpr int kAnswerCopies = 40;
// The ability whose tooltip carries the answer ('Adef' as a big-endian integer).
inline constexpr std::int64_t kAnswerAbility = 1097098598;

// The game's name for its own folder under Documents.
inline constexpr const char* kGameFolderName = "Warcraft III";

// The file bridge's folder under the game's folder in a Documents folder; the Ardenix folder is a
// sibling of it.
inline constexpr const char* kFileBridgeFolderName = "TolveraOnlineTestV3";

// The two candidates for the game's Documents folder.
struct DocumentsFolders {
    std::filesystem::path profile;        // "Documents" directly in the home folder
    Result<std::filesystem::path> known;  // the desktop's documents folder, or why there is none
};

// The Documents folders the bridges serve, the desktop's first: the game writes through the
// desktop's folder, which OneDrive, the user or a Korean desktop's "문서" may have put elsewhere
// than in the home folder, but a game that last ran before the move may still hold its folder in
// the home folder's "Documents". Both then, unless they are one folder; the home folder's alone
// without a desktop folder.
std::vector<std::filesystem::path> documentsCandidates(const DocumentsFolders& folders);

// Whether a Documents folder holds the game's own folder (a folder, not a file of that name).
bool holdsGame(const std::filesystem::path& documents);

// Of the candidates (documentsCandidates' order), those whose bridge folders are served: each one
// that holds the game's folder, or when none does, the first (the desktop's) alone, as the game
// will write there. The first served gets the game's folder, so the choice never shrinks.
std::vector<std::filesystem::path> documentsServed(const std::vector<std::filesystem::path>& candidates);

// Both candidates as this machine has them. Fails with kNoDocumentsFolder when the home folder
// cannot be determined or is not absolute.
Result<DocumentsFolders> documentsFolders();

// One bridge's folder (`leaf` under Warcraft III\CustomMapData) in each candidate Documents
// folder, in the candidates' order. Creates nothing.
Result<std::vector<std::filesystem::path>> bridgeDirectories(std::string_view leaf = kFileBridgeFolderName);

// Moments inside a claim where tests step in to play the other program (swap or grow the file).
struct ClaimHooks {
    std::function<void(const std::filesystem::path& processing)> afterLookup;
    std::function<void(const std::filesystem::path& processing)> afterRead;
};

// Takes over "request.pld" by renaming it to "request.processing", reads it under size and
// identity checks, and deletes it. std::nullopt: no request. The processing file is gone on every
// way out. A folder under either name, which would refuse every later hand-off, is moved aside
// (never entered, no link followed); when it cannot be, the error is the blocked status
// (isBridgeBlocked) naming it, and the request waits.
Result<std::optional<std::string>> claimBridgeRequest(const std::filesystem::path& folder,
                                                      const ClaimHooks* hooks = nullptr);

// Whether a claim failed because a folder it cannot move blocks the hand-off.
bool isBridgeBlocked(const Error& e);

// Deletes "request.pld", "request.processing" and every answer copy (finished or in writing) in
// the folder; failures are ignored.
void cleanupBridgeFiles(const std::filesystem::path& folder);

// Has the companion's stop() clear the file bridge's folders too, the very ones its loop took at
// its start (Companion::fileBridgeFolders): the loop clears them on the way out, but may not get
// there before the process ends. Before the loop has started, the candidates as they are then. The
// Ardenix folders are left to their own loop.
void clearBridgeFolderAtStop(Companion& companion);

// The Preload script that hands `statusLine` to the map, or "unsafe bridge response" when the
// line is not 1 to 160 of the characters A-Z, 0-9, "|", "_" and "-".
Result<std::string> bridgeResponse(std::string_view statusLine);

// Writes `script` as id-0.pld … id-39.pld in the folder, each through a flushed temporary file and
// a rename over the old copy. A copy that another program holds is tried again for a moment; the
// first copy that still cannot be written ends the write with its error, and the copies after it
// are not written (the map must not read a mix of old and new answers).
Status writeBridgeRaw(const ContextPtr& ctx, const std::filesystem::path& folder, std::string_view id,
                      std::string_view script);

// bridgeResponse, then writeBridgeRaw.
Status writeBridgeResponses(const ContextPtr& ctx, const std::filesystem::path& folder, std::string_view id,
                            std::string_view statusLine);

// Deletes the forty answer copies of one id; failures are ignored.
void removeBridgeAnswers(const std::filesystem::path& folder, std::string_view id);

}  // namespace tolvera
