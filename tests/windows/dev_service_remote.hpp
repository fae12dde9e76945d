#pragma once

// The dev service as the Windows tests reach it: the Linux program, started by the test script on
// loopback, whose origin comes in TOLVERA_TEST_SERVICE. Its control routes script answers and
// report what it received.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "platform/http_transfer.hpp"
#include "service/service_client.hpp"

namespace tolvera::wintest {

inline std::optional<std::string> devServiceOrigin() {
    const char* origin = std::getenv("TOLVERA_TEST_SERVICE");
    if (!origin || !*origin) return std::nullopt;
    return std::string(origin);
}

// Skips a test that needs the dev service when none was started, saying so.
#define TOLVERA_NEED_DEV_SERVICE()                                                                  \
    do {                                                                                          \
        if (!::tolvera::wintest::devServiceOrigin())                                              \
            GTEST_SKIP() << "needs the dev service: TOLVERA_TEST_SERVICE names its origin (set by " \
                            "scripts/test.d/50-windows.sh)";                                      \
        ::tolvera::setServiceOriginForTesting(*::tolvera::wintest::devServiceOrigin());            \
    } while (0)

struct RemoteAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;
    std::string location;
    bool truncate = false;
    int stallMs = 0;
};

// One control request; returns the status and the answer's body.
inline std::pair<long, std::string> devControl(const std::string& method, const std::string& path,
                                               const std::optional<nlohmann::json>& body = std::nullopt) {
    HttpRequest r;
    r.url = *devServiceOrigin() + path;
    r.method = method;
    if (body) {
        r.body = body->dump();
        r.headers.push_back("Content-Type: application/json");
    }
    std::string answer;
    auto out = httpTransfer(
        Context::background(), r, [](long) { return true; },
        [&](std::string_view chunk) {
            answer.append(chunk);
            return true;
        });
    return {out.error ? 0 : out.status, answer};
}

// Answers the next `times` requests (every one when 0) to method + path with `a`.
inline void devScript(const std::string& method, const std::string& path, const RemoteAnswer& a, int times = 0) {
    nlohmann::json j = {{"method", method},          {"path", path},         {"status", a.status},
                        {"body", a.body},            {"content_type", a.contentType},
                        {"delay_ms", a.delayMs},     {"location", a.location}, {"truncate", a.truncate},
                        {"stall_ms", a.stallMs},     {"times", times}};
    ASSERT_EQ(devControl("POST", "/__dev/script", j).first, 204) << "scripting " << path;
}

struct SeenRequest {
    std::string method;
    std::string query;  // after "?", as it arrived
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

// The requests the service received for `path`, oldest first.
inline std::vector<SeenRequest> devRequestsTo(const std::string& path) {
    auto [status, text] = devControl("GET", "/__dev/requests?path=" + path);
    std::vector<SeenRequest> out;
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(status, 200);
    if (!j.is_array()) return out;
    for (auto& r : j) {
        SeenRequest s{r.value("method", ""), r.value("query", ""), r.value("body", ""), {}};
        for (auto& [k, v] : r["headers"].items()) s.headers[k] = v.get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

// A path that no other test uses, so that what the service recorded for it belongs to this test.
inline std::string freshPath(const std::string& name) {
    static int serial = 0;
    return "/t/" + name + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
}

}  // namespace tolvera::wintest
