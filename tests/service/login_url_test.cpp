#include <gtest/gtest.h>

#include "service/login_url.hpp"

namespace tolvera {
namespace {

struct UrlCase {
    const char* origin;
    const char* altHost;
    const char* url;
    bool allowed;
};

constexpr const char* kOrigin = "https://api.tolvera.test";
constexpr const char* kAlt = "auth.tolvera.test";
constexpr const char* kDevOrigin = "http://127.0.0.1:47831";
constexpr const char* kDevAlt = "localhost:47831";

const UrlCase kCases[] = {
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize", true},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize?flow=abc&state=1", true},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize?next=/a/b#frag", true},
    {kOrigin, kAlt, "HTTPS://api.tolvera.test/auth/naver/authorize", true},
    {kOrigin, kAlt, "https://auth.tolvera.test/auth/naver/authorize?flow=abc", true},
    // scheme
    {kOrigin, kAlt, "http://api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "ftp://api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "javascript:alert(1)//api.tolvera.test/auth/naver/authorize", false},
    // host, exactly as written
    {kOrigin, kAlt, "https://api.tolvera.test:443/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test:/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://API.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://evil.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test.evil.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera%2etest/auth/naver/authorize", false},
    {kOrigin, kAlt, "https:/api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https:///api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test\\@evil.test/auth/naver/authorize", false},
    // user information
    {kOrigin, kAlt, "https://user@api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://user:secret@api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://@api.tolvera.test/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test@evil.test/auth/naver/authorize", false},
    // path, byte for byte
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize/", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize/x", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorizex", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/../naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/%61uthorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test/Auth/Naver/Authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test", false},
    {kOrigin, kAlt, "https://api.tolvera.test?/auth/naver/authorize", false},
    // not URLs
    {kOrigin, kAlt, "", false},
    {kOrigin, kAlt, "/auth/naver/authorize", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize\n", false},
    {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize two", false},
    // a loopback development origin on plain http requires its own scheme, host and port
    {kDevOrigin, kDevAlt, "http://127.0.0.1:47831/auth/naver/authorize?flow=abc", true},
    {kDevOrigin, kDevAlt, "http://localhost:47831/auth/naver/authorize", true},
    {kDevOrigin, kDevAlt, "https://127.0.0.1:47831/auth/naver/authorize", false},
    {kDevOrigin, kDevAlt, "http://127.0.0.1/auth/naver/authorize", false},
    {kDevOrigin, kDevAlt, "http://127.0.0.1:47832/auth/naver/authorize", false},
    {kDevOrigin, kDevAlt, "http://evil.test:47831/auth/naver/authorize", false},
    // plain http elsewhere never relaxes the rule
    {"http://api.tolvera.test", kAlt, "http://api.tolvera.test/auth/naver/authorize", false},
    {"http://api.tolvera.test", kAlt, "https://api.tolvera.test/auth/naver/authorize", true},
    // an origin with a port keeps it as part of its host
    {"https://api.tolvera.test:8443", kAlt, "https://api.tolvera.test:8443/auth/naver/authorize", true},
    {"https://api.tolvera.test:8443", kAlt, "https://api.tolvera.test/auth/naver/authorize", false},
    {"https://api.tolvera.test:8443", kAlt, "https://api.tolvera.test:08443/auth/naver/authorize", false},
};

TEST(AuthorizationUrl, AcceptsOnlyTheServiceAuthorizationPage) {
    for (const auto& c : kCases) {
        EXPECT_EQ(authorizationUrlAllowed(c.url, c.origin, c.altHost), c.allowed)
            << "origin " << c.origin << ", url \"" << c.url << "\"";
    }
}

// Cases of the hand-written reading that the table above does not reach.
TEST(AuthorizationUrl, ReadsTheNarrowShapeByHand) {
    const UrlCase cases[] = {
        // a bracketed IPv6 loopback origin, port included
        {"http://[::1]:47831", "", "http://[::1]:47831/auth/naver/authorize?flow=abc", true},
        {"http://[::1]:47831", "", "http://[::1]/auth/naver/authorize", false},
        {"http://[::1]:47831", "", "http://[::1:47831/auth/naver/authorize", false},
        // the fragment and the query end the path
        {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize#x", true},
        {kOrigin, kAlt, "https://api.tolvera.test#/auth/naver/authorize", false},
        // only printable ASCII, in the query too
        {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize?flow=a\tb", false},
        {kOrigin, kAlt, "https://api.tolvera.test/auth/naver/authorize?flow=\xc3\xa9", false},
        // an origin that does not parse allows nothing
        {"https://api.tolvera.test:65536", kAlt, "https://api.tolvera.test:65536/auth/naver/authorize", false},
        {"api.tolvera.test", kAlt, "https://api.tolvera.test/auth/naver/authorize", false},
        // the alternate host is compared as written, port included
        {kOrigin, "auth.tolvera.test:8443", "https://auth.tolvera.test:8443/auth/naver/authorize", true},
        {kOrigin, "auth.tolvera.test:8443", "https://auth.tolvera.test/auth/naver/authorize", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authorizationUrlAllowed(c.url, c.origin, c.altHost), c.allowed)
            << "origin " << c.origin << ", url \"" << c.url << "\"";
    }
}

}  // namespace
}  // namespace tolvera
