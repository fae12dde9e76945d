#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/state.hpp"
#include "platform/http_transfer.hpp"
#include "service/service_client.hpp"
#include "support/connect_proxy.hpp"
#include "support/loopback_tls.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

// Points libcurl's proxy variables at `proxy` and clears the exceptions, for one test.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", proxy.c_str(), 1);
        ::setenv("http_proxy", proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (auto& [name, v] : saved_) v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                             "ALL_PROXY", "no_proxy", "NO_PROXY"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The dev service over TLS with a certificate the client is told to trust, reached through a
// CONNECT proxy on loopback.
class ThroughProxy : public ::testing::Test {
protected:
    test::TempDir dir;
    test::LoopbackTls tls = test::makeLoopbackTls(dir.path());
    dev::DevService service{dev::TlsFiles{tls.cert.string(), tls.key.string()}};
    std::string token;

    void SetUp() override {
        ASSERT_TRUE(service.start());
        setServiceOriginForTesting(service.origin());
        setHttpTrustAnchorsForTesting(tls.cert.string());
        token = service.addAccount(User{"nick", "acct", "Player"});
    }
    void TearDown() override {
        setHttpTrustAnchorsForTesting({});
        service.stop();
    }
    std::string connectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(service.port()) + " HTTP/1.1"; }
};

// The sign-out's POST reads no answer body; it must still be sent and report the service's status.
TEST_F(ThroughProxy, PostWithoutTargetReachesTheService) {
    test::ConnectProxy proxy(test::ConnectProxy::Mode::Tunnel);
    ProxyEnvironment env(proxy.url());
    auto r = api(Context::background(), "/auth/logout", token, nlohmann::json::object());
    EXPECT_TRUE(r.ok()) << r.error->text;
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(service.requestsTo("/auth/logout").size(), 1u);
    User me;
    EXPECT_EQ(api(Context::background(), "/v1/me", token, std::nullopt, &me).status, 401);  // revoked
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().front(), connectLine());
}

TEST_F(ThroughProxy, AnswerWithTargetIsDecoded) {
    test::ConnectProxy proxy(test::ConnectProxy::Mode::Tunnel);
    ProxyEnvironment env(proxy.url());
    User me;
    auto r = api(Context::background(), "/v1/me", token, std::nullopt, &me);
    EXPECT_TRUE(r.ok()) << r.error->text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(me.Nickname, "nick");
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{connectLine()});
}

// A proxy that refuses or breaks the tunnel is no answer from the service: status 0.
TEST_F(ThroughProxy, FailedTunnelIsNoAnswer) {
    using Mode = test::ConnectProxy::Mode;
    for (Mode mode : {Mode::RequireAuth, Mode::Refuse, Mode::CloseAfterOk}) {
        test::ConnectProxy proxy(mode);
        ProxyEnvironment env(proxy.url());
        User me;
        auto withTarget = api(Context::background(), "/v1/me", token, std::nullopt, &me);
        EXPECT_EQ(withTarget.status, 0) << static_cast<int>(mode);
        ASSERT_TRUE(withTarget.error);
        EXPECT_EQ(withTarget.error->text, kNoConnection);
        auto withoutTarget = api(Context::background(), "/auth/logout", token, nlohmann::json::object());
        EXPECT_EQ(withoutTarget.status, 0) << static_cast<int>(mode);
        EXPECT_EQ(proxy.requests().size(), 2u) << static_cast<int>(mode);
    }
    EXPECT_TRUE(service.requests().empty());
}

// A forwarding proxy (plain http to the service) that wants credentials: its 407 is the proxy's,
// not the service's refusal.
TEST(ThroughForwardingProxy, ProxysRefusalIsNoAnswer) {
    test::ServiceFixture plain;
    std::string token = plain.service().addAccount(User{"nick", "acct", "Player"});
    test::ConnectProxy proxy(test::ConnectProxy::Mode::RequireAuth);
    ProxyEnvironment env(proxy.url());
    User me;
    auto r = api(Context::background(), "/v1/me", token, std::nullopt, &me);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, kNoConnection);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests().front().starts_with("GET http://127.0.0.1:")) << proxy.requests().front();
    EXPECT_TRUE(plain.service().requests().empty());
}

}  // namespace
}  // namespace tolvera
