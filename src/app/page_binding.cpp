/*
 * Maps an operation name from the page to a call on the companion or its sign-in part and gives
 * the outcome back as JSON text. Names must match exactly, letter case included; any other name
 * ends in the unknown-operation error.
 */
#include "app/page_binding.hpp"

#include <nlohmann/json.hpp>

#include "app/companion_app.hpp"
#include "service/slots.hpp"
#include "update/update_flow.hpp"

namespace tolvera {

namespace {

// Success becomes the text null, since an empty string would not parse as JSON.
Result<std::string> done(const Status& s) {
    if (!s) return std::unexpected(s.error());
    return std::string("null");
}

}  // namespace

Result<std::string> callPageOperation(CompanionApp& app, std::string_view name) {
    Companion& c = *app.companion;
    if (name == "Snapshot") {
        // Texts that are not valid UTF-8 (a map path, say) must not make the call fail.
        return nlohmann::json(c.Snapshot()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (name == "Login") return done(app.signIn.Login());
    if (name == "CancelLogin") {
        app.signIn.CancelLogin();
        return std::string("null");
    }
    if (name == "Logout") {
        app.signIn.Logout();
        return std::string("null");
    }
    if (name == "LoadSlots") return done(LoadSlots(c));
    if (name == "CheckUpdates") return done(CheckUpdates(c));
    return fail(kUnknownOperation);
}

}  // namespace tolvera
