#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolvera {

// The records shown on the page and read from the service. JSON keys are part of the page's
// and the service's contracts; see state.cpp.

struct SavedSlot {
    std::int64_t Slot = 0;
    std::int64_t Level = 0;
    std::string PlayerName;
    std::int64_t UpdatedAt = 0;  // seconds since the Unix epoch
    bool operator==(const SavedSlot&) const = default;
};

struct SavedGame {
    std::string RPGID;
    std::string Name;
    std::int64_t Count = 0;
    std::vector<SavedSlot> Slots;
    bool operator==(const SavedGame&) const = default;
};

struct Slot {
    std::int64_t Slot = 0;
    std::int64_t Hero = 0;
    std::int64_t Level = 0;
    std::int64_t Version = 0;
    bool operator==(const tolvera::Slot&) const = default;
};

struct MapRelease {
    std::string Hash;  // SHA-256, lower-case hex
    std::string RPGID;
    std::string Name;
    std::string Version;
    std::int64_t Slots = 0;
    bool operator==(const MapRelease&) const = default;
};

struct GameProcess {
    std::int64_t PID = 0;
    std::string Path;
    std::string MapPath;
    // The game runs with higher rights than the companion, whose probe cannot read its open files.
    bool HigherRights = false;
    bool operator==(const GameProcess&) const = default;
};

struct User {
    std::string Nickname;
    std::string AccountID;
    std::string DisplayName;
    bool operator==(const User&) const = default;
};

// What the page shows. `User` and `Release` are never changed once stored: writers replace the
// pointer, so a snapshot may share them while it copies every list.
struct State {
    std::vector<SavedGame> Games;
    std::string Version;
    std::shared_ptr<const tolvera::User> User;
    std::string Message;
    bool LoginPending = false;
    std::string Update;
    bool UpdateChecked = false;
    bool UpdatePending = false;
    std::string UpdatePhase;
    std::string UpdateVersion;
    std::int64_t UpdateDownloaded = 0;
    std::int64_t UpdateTotal = 0;
    std::vector<GameProcess> Processes;
    std::string ProcessError;
    std::string MapPath;
    std::string MapHash;
    std::string MapStatus;
    std::shared_ptr<const tolvera::MapRelease> Release;
    std::vector<tolvera::Slot> Slots;
    std::int64_t SlotCount = 0;
    std::string BridgeStatus;
    // The folders each bridge loop claims requests from (one, or the desktop's and the home
    // folder's Documents when they differ), as UTF-8 paths.
    std::vector<std::string> FileBridgeFolders;
    std::vector<std::string> ArdenixFolders;
};

// Writing (for the page and for requests).
void to_json(nlohmann::json& j, const SavedSlot& v);
void to_json(nlohmann::json& j, const SavedGame& v);
void to_json(nlohmann::json& j, const Slot& v);
void to_json(nlohmann::json& j, const MapRelease& v);
void to_json(nlohmann::json& j, const GameProcess& v);
void to_json(nlohmann::json& j, const User& v);
void to_json(nlohmann::json& j, const State& v);

// Lenient reading of service and child-process answers: unknown keys are ignored, missing or
// null keys leave the zero value, and a value of the wrong type throws nlohmann::json's
// type_error. Callers decode through decodeJson (json_decode.hpp), which turns that into an
// error value.
void from_json(const nlohmann::json& j, SavedSlot& v);
void from_json(const nlohmann::json& j, SavedGame& v);
void from_json(const nlohmann::json& j, Slot& v);
void from_json(const nlohmann::json& j, MapRelease& v);
void from_json(const nlohmann::json& j, GameProcess& v);
void from_json(const nlohmann::json& j, User& v);

}  // namespace tolvera
