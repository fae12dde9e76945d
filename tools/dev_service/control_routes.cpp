#include <nlohmann/json.hpp>

#include "dev_service.hpp"

namespace tolvera::dev {

// Lets a test in another process script faults: POST /__dev/script with
// {"method","path","status","body","delay_ms","location","truncate","times"}, and
// POST /__dev/reset to drop every script.
void registerControlRoutes(DevService& svc) {
    svc.server().Post("/__dev/script", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("method") || !j.contains("path")) {
            res.status = 400;
            return;
        }
        ScriptedAnswer a;
        a.status = j.value("status", 200);
        a.body = j.value("body", std::string());
        a.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        a.location = j.value("location", std::string());
        a.truncate = j.value("truncate", false);
        svc.script(j["method"].get<std::string>(), j["path"].get<std::string>(), a, j.value("times", 0));
        res.status = 204;
    });
    // Answers 204 to anything: lets tests see exactly what a request carried.
    svc.server().Get("/__dev/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svc.server().Post("/__dev/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svc.server().Post("/__dev/reset", [&svc](const httplib::Request&, httplib::Response& res) {
        svc.clearScripts();
        res.status = 204;
    });
}

}  // namespace tolvera::dev
