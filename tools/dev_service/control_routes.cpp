#include <cctype>

#include <nlohmann/json.hpp>

#include "dev_service.hpp"

namespace tolvera::dev {

// Lets a test in another process script faults: POST /__dev/script with
// {"method","path","status","body","content_type","delay_ms","location","truncate","stall_ms","times"},
// and POST /__dev/reset to drop every script and what the features a test changed (a published release); GET /__dev/requests?path=/x lists what the service
// received for one path, oldest first.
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
        a.contentType = j.value("content_type", a.contentType);
        a.stall = std::chrono::milliseconds(j.value("stall_ms", 0));
        svc.script(j["method"].get<std::string>(), j["path"].get<std::string>(), a, j.value("times", 0));
        res.status = 204;
    });
    // Answers 204 to anything: lets tests see exactly what a request carried.
    svc.server().Get("/__dev/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svc.server().Post("/__dev/echo", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svc.server().Get("/__dev/requests", [&svc](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : svc.requestsTo(req.get_param_value("path"))) {
            nlohmann::json headers = nlohmann::json::object();
            for (const auto& [name, value] : r.headers) {
                // The server's own notes about the connection are not headers that were sent.
                if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[lower] = value;
            }
            out.push_back({{"method", r.method}, {"query", r.query}, {"body", r.body}, {"headers", headers}});
        }
        res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
    svc.server().Post("/__dev/reset", [&svc](const httplib::Request&, httplib::Response& res) {
        svc.reset();
        res.status = 204;
    });
}

}  // namespace tolvera::dev
