#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix/ardenix_operations.hpp"
#include "base/json_decode.hpp"
#include "base/patterns.hpp"
#include "bridge/bridge.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kScriptStart = "function PreloadFiles takes nothing returns nothing\n";
constexpr std::string_view kScriptEnd = "endfunction\n";
constexpr std::int64_t kMaxVersion = 2'147'483'647;
constexpr std::int64_t kKstOffset = 9 * 3600;

bool nineDigits(std::string_view s) {
    if (s.size() != 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void tooltip(std::string& out, std::size_t row, std::string_view text) {
    out += "call BlzSetAbilityTooltip('";
    out += kArdenixAbilities[row];
    out += "',\"";
    out += text;
    out += "\",0)\n";
}

// A list of texts; a null entry reads as empty text, any other non-text is a decoding error.
void readTexts(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
    auto* v = json_field::find(j, key);
    if (!v) return;
    if (!v->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a list", v);
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
        if (item.is_null()) {
            items.emplace_back();
        } else if (item.is_string()) {
            items.push_back(item.get<std::string>());
        } else {
            throw nlohmann::json::type_error::create(302, std::string(key) + " must hold texts", &item);
        }
    }
    out = std::move(items);
}

}  // namespace

void from_json(const nlohmann::json& j, ardenixSlot& v) {
    json_field::read(j, "hero", v.Hero);
    json_field::read(j, "updated_at", v.UpdatedAt);
    json_field::read(j, "slot", v.Slot);
    json_field::read(j, "version", v.Version);
    json_field::read(j, "level", v.Level);
    json_field::read(j, "player_name", v.Name);
}

void from_json(const nlohmann::json& j, ardenixResponse& v) {
    json_field::read(j, "version", v.Version);
    json_field::read(j, "level", v.Level);
    json_field::read(j, "player_name", v.Name);
    readTexts(j, "codes", v.Codes);
    json_field::read(j, "slots", v.Slots);
}

void to_json(nlohmann::json& j, const ardenixSlot& v) {
    j = nlohmann::json{{"hero", v.Hero},       {"updated_at", v.UpdatedAt}, {"slot", v.Slot},
                       {"version", v.Version}, {"level", v.Level},          {"player_name", v.Name}};
}

void to_json(nlohmann::json& j, const ardenixResponse& v) {
    j = nlohmann::json{{"version", v.Version}, {"level", v.Level}, {"player_name", v.Name}, {"codes", v.Codes}};
    nlohmann::json slots = nlohmann::json::array();
    for (const auto& s : v.Slots) slots.push_back(s);
    j["slots"] = std::move(slots);
}

std::string ardenixTimeText(std::int64_t updatedAt) {
    if (updatedAt == 0) return {};
    using namespace std::chrono;
    const sys_seconds t{seconds{updatedAt + kKstOffset}};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return buf;
}

Result<std::string> ardenixScript(std::string_view failure, const ardenixRequest& request, const ardenixResponse& answer) {
    if (!nineDigits(request.nonce)) return fail(kArdenixInvalidNonce);

    std::string status = failure.empty() ? "OK|" + request.nonce + "|" + request.op
                                         : "ERROR|" + request.nonce + "|" + std::string(failure);
    // The status line obeys the same rule as the file bridge's: it is written unescaped, too.
    if (!patterns::isStatusLine(status)) return fail(kArdenixUnsafeHeader);

    std::string out(kScriptStart);
    tooltip(out, 0, status);
    if (!failure.empty()) {
        out += kScriptEnd;
        return out;
    }

    const ArdenixOperation* op = ardenixOperation(request.op);
    if (!op) return fail(kArdenixInvalidOp);
    auto instead = op->answerScript(out, request, answer);
    if (!instead) return std::unexpected(instead.error());
    if (!instead->empty()) return ardenixScript(*instead, request, ardenixResponse{});
    out += kScriptEnd;
    return out;
}

Result<std::string_view> ardenixLoadAnswer(std::string& out, const ardenixRequest& request,
                                           const ardenixResponse& answer) {
    // Case matters: a name that differs only in letter case belongs to another player.
    if (answer.Name != request.playerName) return code::kPlayerNameMismatch;
    if (answer.Version <= 0 || !validArdenixCodes(answer.Codes)) return fail(kArdenixInvalidCodes);
    tooltip(out, 1, std::to_string(answer.Codes.size()));
    for (std::size_t i = 0; i < answer.Codes.size(); ++i) tooltip(out, i + 2, answer.Codes[i]);
    return std::string_view();
}

Result<std::string_view> ardenixListAnswer(std::string& out, const ardenixRequest&, const ardenixResponse& answer) {
    std::array<bool, 11> listed{};
    for (const auto& s : answer.Slots) {
        if (s.Slot < 1 || s.Slot > 10 || s.Version < 1 || s.Version > kMaxVersion || s.Level < 1 ||
            s.Level > 10'000 || listed[static_cast<std::size_t>(s.Slot)])
            return fail(kArdenixInvalidSlot);
        listed[static_cast<std::size_t>(s.Slot)] = true;
        char text[32];
        std::snprintf(text, sizeof text, "%010lld%05lld", static_cast<long long>(s.Version),
                      static_cast<long long>(s.Level));
        tooltip(out, static_cast<std::size_t>(s.Slot) + 1, text);
        if (s.Hero < 0 || s.Hero > 99'999 || s.UpdatedAt < 0 || s.UpdatedAt > kArdenixMaxTime)
            return fail(kArdenixInvalidSlotMetadata);
        std::snprintf(text, sizeof text, "%05lld", static_cast<long long>(s.Hero));
        tooltip(out, static_cast<std::size_t>(s.Slot) + 11, text + ardenixTimeText(s.UpdatedAt));
    }
    return std::string_view();
}

Result<std::string_view> ardenixSaveAnswer(std::string& out, const ardenixRequest&, const ardenixResponse& answer) {
    if (answer.Version < 1 || answer.Version > kMaxVersion) return fail(kArdenixInvalidVersion);
    tooltip(out, 1, std::to_string(answer.Version));
    return std::string_view();
}

}  // namespace tolvera
