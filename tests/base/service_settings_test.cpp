#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/test_support.hpp"

namespace tolvera {
namespace {

const std::string kDevKey = "1e5d93fec643b1a68262e61ecb52171257ed62a6bc862f957121389554524735";
const std::string kReleaseKey = "5f0c3a9e1d2b4c6a8e0f1a3b5c7d9e2f4a6b8c0d1e3f5a7b9c2d4e6f8a0b1c3d";

struct Configured {
    bool accepted = false;
    std::string output;
};

// Runs the configure-time check of the service settings in a cmake child.
Configured configure(const std::string& origin, const std::string& altHost, const std::string& key) {
    test::TempDir dir;
    std::string cmd = std::string("'") + TOLVERA_CMAKE_COMMAND + "' '-DTOLVERA_SERVICE_ORIGIN=" + origin +
                      "' '-DTOLVERA_AUTH_ALT_HOST=" + altHost + "' '-DTOLVERA_TRUST_KEY=" + key + "' -P '" +
                      TOLVERA_SOURCE_DIR + "/cmake/ServiceSettings.cmake' >'" + (dir.path() / "out").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    Configured c;
    c.accepted = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    c.output = test::readFile(dir.path() / "out");
    // cmake wraps its messages; the names that matter stay whole.
    for (std::size_t at; (at = c.output.find("\n  ")) != std::string::npos;) c.output.replace(at, 3, " ");
    return c;
}

TEST(ServiceSettings, ARealServiceNeedsItsOwnKeyAndSignInHost) {
    struct Case {
        std::string name, origin, altHost, key;
        const char* asks;  // what the refusal tells the user to give; nullptr when accepted
    } cases[] = {
        {"dev defaults", "http://127.0.0.1:47831", "localhost:47831", kDevKey, nullptr},
        {"loopback https with dev key", "https://localhost:8443", "127.0.0.1:8443", kDevKey, nullptr},
        {"real service, real settings", "https://service.example", "auth.service.example", kReleaseKey, nullptr},
        {"real service, dev key", "https://service.example", "auth.service.example", kDevKey, "-DTOLVERA_TRUST_KEY="},
        {"dev key in capitals", "https://service.example", "auth.service.example",
         "1E5D93FEC643B1A68262E61ECB52171257ED62A6BC862F957121389554524735", "-DTOLVERA_TRUST_KEY="},
        {"localhost sign-in host", "https://service.example", "localhost:47831", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"LOCALHOST. sign-in host", "https://service.example", "LOCALHOST.", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"subdomain of localhost", "https://service.example", "auth.localhost", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"127/8 sign-in host", "https://service.example", "127.8.9.10:443", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"::1 sign-in host", "https://service.example", "[::1]:443", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"::1 written out", "https://service.example", "[0:0:0:0:0:0:0:1]", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"mapped 127 address", "https://service.example", "[::ffff:127.0.0.1]", kReleaseKey, "-DTOLVERA_AUTH_ALT_HOST="},
        {"plain http off loopback", "http://service.example", "auth.service.example", kReleaseKey, "TOLVERA_SERVICE_ORIGIN must be https://"},
    };
    for (const auto& c : cases) {
        auto got = configure(c.origin, c.altHost, c.key);
        EXPECT_EQ(got.accepted, c.asks == nullptr) << c.name << "\n" << got.output;
        if (c.asks) {
            EXPECT_NE(got.output.find(c.asks), std::string::npos) << c.name << "\n" << got.output;
        }
    }
}

}  // namespace
}  // namespace tolvera
