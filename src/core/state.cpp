#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"

namespace tolvera {

using nlohmann::json;
using json_field::read;

void to_json(json& j, const SavedSlot& v) {
    j = json{{"slot", v.Slot}, {"level", v.Level}, {"player_name", v.PlayerName}, {"updated_at", v.UpdatedAt}};
}

void to_json(json& j, const SavedGame& v) {
    j = json{{"rpg_id", v.RPGID}, {"rpg_name", v.Name}, {"slot_count", v.Count}, {"slots", v.Slots}};
}

void to_json(json& j, const Slot& v) {
    j = json{{"slot", v.Slot}, {"hero", v.Hero}, {"level", v.Level}, {"version", v.Version}};
}

void to_json(json& j, const MapRelease& v) {
    j = json{{"sha256", v.Hash}, {"rpg_id", v.RPGID}, {"rpg_name", v.Name}, {"version", v.Version}, {"slot_count", v.Slots}};
}

void to_json(json& j, const GameProcess& v) {
    j = json{{"pid", v.PID}, {"path", v.Path}, {"mapPath", v.MapPath}, {"higherRights", v.HigherRights}};
}

void to_json(json& j, const User& v) {
    j = json{{"nickname", v.Nickname}, {"account_id", v.AccountID}, {"display_name", v.DisplayName}};
}

void to_json(json& j, const State& v) {
    j = json::object();
    j["games"] = v.Games;
    j["version"] = v.Version;
    j["user"] = v.User ? json(*v.User) : json(nullptr);
    j["message"] = v.Message;
    j["loginPending"] = v.LoginPending;
    j["update"] = v.Update;
    j["updateChecked"] = v.UpdateChecked;
    j["updatePending"] = v.UpdatePending;
    j["updatePhase"] = v.UpdatePhase;
    j["updateVersion"] = v.UpdateVersion;
    j["updateDownloaded"] = v.UpdateDownloaded;
    j["updateTotal"] = v.UpdateTotal;
    j["processes"] = v.Processes;
    j["processError"] = v.ProcessError;
    j["mapPath"] = v.MapPath;
    j["mapHash"] = v.MapHash;
    j["mapStatus"] = v.MapStatus;
    j["release"] = v.Release ? json(*v.Release) : json(nullptr);
    j["slots"] = v.Slots;
    j["slotCount"] = v.SlotCount;
    j["bridgeStatus"] = v.BridgeStatus;
    j["fileBridgeFolders"] = v.FileBridgeFolders;
    j["ardenixFolders"] = v.ArdenixFolders;
}

void from_json(const json& j, SavedSlot& v) {
    read(j, "slot", v.Slot);
    read(j, "level", v.Level);
    read(j, "player_name", v.PlayerName);
    read(j, "updated_at", v.UpdatedAt);
}

void from_json(const json& j, SavedGame& v) {
    read(j, "rpg_id", v.RPGID);
    read(j, "rpg_name", v.Name);
    read(j, "slot_count", v.Count);
    read(j, "slots", v.Slots);
}

void from_json(const json& j, Slot& v) {
    read(j, "slot", v.Slot);
    read(j, "hero", v.Hero);
    read(j, "level", v.Level);
    read(j, "version", v.Version);
}

void from_json(const json& j, MapRelease& v) {
    read(j, "sha256", v.Hash);
    read(j, "rpg_id", v.RPGID);
    read(j, "rpg_name", v.Name);
    read(j, "version", v.Version);
    read(j, "slot_count", v.Slots);
}

void from_json(const json& j, GameProcess& v) {
    read(j, "pid", v.PID);
    read(j, "path", v.Path);
    read(j, "mapPath", v.MapPath);
    read(j, "higherRights", v.HigherRights);
}

void from_json(const json& j, User& v) {
    read(j, "nickname", v.Nickname);
    read(j, "account_id", v.AccountID);
    read(j, "display_name", v.DisplayName);
}

}  // namespace tolvera
