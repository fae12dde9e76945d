#include "app/page_binding.hpp"

#include <nlohmann/json.hpp>

#include "core/companion.hpp"

namespace tolvera {

namespace {

Result<std::string> done(const Status& s) {
    if (!s) return std::unexpected(s.error());
    return std::string("null");
}

}  // namespace

Result<std::string> callPageOperation(Companion& c, std::string_view name) {
    if (name == "Snapshot") {
        // Texts that are not valid UTF-8 (a map path, say) must not make the call fail.
        return nlohmann::json(c.Snapshot()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (name == "Login") return done(c.Login());
    if (name == "CancelLogin") {
        c.CancelLogin();
        return std::string("null");
    }
    if (name == "Logout") {
        c.Logout();
        return std::string("null");
    }
    if (name == "LoadSlots") return done(c.LoadSlots());
    if (name == "CheckUpdates") return done(c.CheckUpdates());
    return fail(kUnknownOperation);
}

}  // namespace tolvera
