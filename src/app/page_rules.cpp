/*
 * Request addresses are cut down to a path on the origin and then looked up in the asset table; a
 * miss at either step gives the same 404. The page's kept values arrive as JSON text, are parsed
 * and serialised again, and later go into the script for a new document.
 */
#include "app/page_rules.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tolvera {

namespace {

constexpr unsigned char kNotFound[] = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};

// Invalid UTF-8 in the page's text must not stop the next page's script.
std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool RecoveryBudget::take(Clock::time_point now) {
    // With recoveries at 0, 10 and 20 s, one at 30 s is refused and not recorded; at 61 s the
    // first has aged out, so it passes.
    std::erase_if(recent_, [&](auto at) { return now - at > kWindow; });
    if (recent_.size() >= kMaxRecoveries) return false;
    recent_.push_back(now);
    return true;
}

bool KeptPage::takeMessage(std::string_view json) {
    // Most messages are calls: they are not parsed a second time here.
    if (json.find("\"keep\"") == std::string_view::npos) return false;
    // Exceptions are off: malformed text yields a discarded value, which is no object and so is
    // refused below.
    auto message = nlohmann::json::parse(json, nullptr, false);
    if (!message.is_object() || message.size() != 1 || !message.contains("keep")) return false;
    take(message["keep"]);
    return true;
}

void KeptPage::takeValues(std::string_view json) { take(nlohmann::json::parse(json, nullptr, false)); }

void KeptPage::take(const nlohmann::json& values) {
    if (!values.is_object()) return;
    values_ = dumpJson(values);
    auto busy = values.find("busy");
    busy_ = busy != values.end() && busy->is_boolean() && busy->get<bool>();
}

std::string KeptPage::script(std::string_view snapshot) const {
    // The snapshot is dumped as a JSON string, not an object, so the script holds quoted, escaped
    // text that the page must parse itself.
    std::string state = snapshot.empty() ? "null" : dumpJson(nlohmann::json(std::string(snapshot)));
    return "window.tolveraKept = {state: " + state + ", page: " + values_ + "};";
}

std::array<std::pair<std::string_view, std::string_view>, 4> PageReply::headers() const {
    return {{{"Content-Type", mimeType},
             {"Content-Security-Policy", kPagePolicy},
             {"X-Content-Type-Options", "nosniff"},
             {"Cache-Control", "no-store"}}};
}

std::string PageReply::headerBlock() const {
    std::string block;
    for (const auto& [name, value] : headers()) {
        if (!block.empty()) block += "\r\n";
        block.append(name).append(": ").append(value);
    }
    return block;
}

std::optional<std::string> pagePathOn(std::string_view origin, std::string_view uri) {
    if (!uri.starts_with(origin)) return std::nullopt;
    std::string_view rest = uri.substr(origin.size());
    if (rest.empty()) return std::string("/");
    if (rest.front() == '/') return std::string(rest);
    if (rest.front() == '?' || rest.front() == '#') return "/" + std::string(rest);
    // A bare prefix match is not enough: an origin ending in "host" also begins "hosts/x", but the
    // rest, "s/x", starts with none of the accepted characters.
    return std::nullopt;
}

PageReply pageReplyTo(std::span<const PageAsset> assets, std::string_view origin, std::string_view uri) {
    std::optional<PageResponse> found;
    if (auto path = pagePathOn(origin, uri)) found = findPageAsset(assets, *path);
    if (!found) return PageReply{404, "Not Found", "text/plain", kNotFound};
    return PageReply{200, "OK", found->mimeType, found->asset->bytes};
}

}  // namespace tolvera
