/*
 * Lists map releases to signed-in accounts and lets tests replace that list, directly or over
 * HTTP. The list lives in the service's per-type feature state under a mutex of its own, because
 * requests are handled on several threads.
 */
#include "map_routes.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge_routes.hpp"
#include "base/json_decode.hpp"
#include "detect/map_verify.hpp"

namespace tolvera::dev {
namespace {

struct MapReleases {
    std::mutex mu;
    std::vector<MapRelease> releases;
};

}  // namespace

void setMapReleases(DevService& svc, std::vector<MapRelease> releases) {
    auto& f = svc.feature<MapReleases>();
    std::lock_guard lock(f.mu);
    // Replaces the whole list, so releases left out of the new one disappear.
    f.releases = std::move(releases);
}

void registerMapRoutes(DevService& svc) {
    svc.server().Get("/v1/maps", [&svc](const httplib::Request& req, httplib::Response& res) {
        if (!svc.accountFor(req)) {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        nlohmann::json maps = nlohmann::json::array();
        {
            // Created on first use, so before any release is set the answer is an empty array. The
            // lock covers just the copying into JSON.
            auto& f = svc.feature<MapReleases>();
            std::lock_guard lock(f.mu);
            for (const auto& r : f.releases) maps.push_back(r);
        }
        res.set_content(nlohmann::json{{"maps", maps}}.dump(), "application/json");
    });
    // Manual runs and out-of-process tests against the stand-alone dev service set the releases
    // with POST /__dev/maps {"maps":[{"sha256":...,"rpg_id":...,"rpg_name":...,"version":...,
    // "slot_count":...}]}; each one's hash is also granted bridge sessions.
    svc.server().Post("/__dev/maps", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto decoded = decodeJson<MapList>(req.body, "bad maps");
        if (!decoded) {
            res.status = 400;
            return;
        }
        // The hashes must be read before the next line moves the list away. This order also makes
        // each hash official before its release is listed.
        for (const auto& m : decoded->maps) addOfficialMapHash(svc, m.Hash);
        setMapReleases(svc, std::move(decoded->maps));
        res.status = 204;
    });
}

}  // namespace tolvera::dev
