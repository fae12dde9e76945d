#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/settings.hpp"
#include "release_routes.hpp"
#include "release_signing.hpp"
#include "support/rfc8032.hpp"
#include "support/test_support.hpp"
#include "update/release.hpp"

namespace tolvera {
namespace {

using release_signing::SigningKey;

const SigningKey& testKey() {
    static const SigningKey key = *SigningKey::generate();
    return key;
}

const SigningKey& otherKey() {
    static const SigningKey key = *SigningKey::generate();
    return key;
}

using Report = std::pair<std::int64_t, std::int64_t>;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Ed25519 through the program's own verification ----

using test::kRfc8032;
using test::plusGroupOrder;

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangeFails) {
    for (const auto& v : kRfc8032) {
        SCOPED_TRACE(v.name);
        Bytes key = *hexDecode(v.publicKey), msg = *hexDecode(v.message), sig = *hexDecode(v.signature);
        EXPECT_TRUE(ed25519Verify(key, msg, sig));

        Bytes badSig = sig;
        badSig[10] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(key, msg, badSig));
        Bytes badS = sig;
        badS[63] ^= 0x10;  // the scalar half
        EXPECT_FALSE(ed25519Verify(key, msg, badS));
        // The same scalar plus the group order: it would verify if the range check were missing.
        EXPECT_FALSE(ed25519Verify(key, msg, plusGroupOrder(sig)));
        Bytes longerMsg = msg;
        longerMsg.push_back(0);
        EXPECT_FALSE(ed25519Verify(key, longerMsg, sig));
        Bytes badKey = key;
        badKey[0] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(badKey, msg, sig));
        EXPECT_FALSE(ed25519Verify(std::span(key).first(31), msg, sig));
        EXPECT_FALSE(ed25519Verify(key, msg, std::span(sig).first(63)));
    }
}

// The signing side makes exactly the RFC's signatures from the RFC's secret keys, given as
// PKCS #8 PEM, and writes the same PEM back.
TEST(Ed25519, SigningKeyMakesTheRfc8032Signatures) {
    const char* kSecrets[] = {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                              "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                              "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                              "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"};
    for (std::size_t i = 0; i < std::size(kRfc8032); ++i) {
        const auto& v = kRfc8032[i];
        SCOPED_TRACE(v.name);
        Bytes der = *hexDecode(std::string("302e020100300506032b657004220420") + kSecrets[i]);
        std::string pem = "-----BEGIN PRIVATE KEY-----\n" + base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
        auto key = SigningKey::fromPem(pem);
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(hexLower(key->publicKey()), v.publicKey);
        EXPECT_EQ(hexLower(key->sign(*hexDecode(v.message))), v.signature);
        EXPECT_EQ(key->privatePem(), pem);
    }
    EXPECT_FALSE(SigningKey::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(SigningKey::fromPem(""));
}

TEST(Ed25519, GeneratedKeysDifferAndRoundTrip) {
    auto a = SigningKey::generate(), b = SigningKey::generate();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKey(), b->publicKey());
    auto again = SigningKey::fromPem(*a->privatePem());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->publicKey(), a->publicKey());
    EXPECT_TRUE(ed25519Verify(a->publicKey(), bytesOf("release"), again->sign("release")));
}

TEST(Ed25519, BuildTrustKeyIsTheDevKeysPublicHalf) {
    auto dev = SigningKey::loadPem(TOLVERA_DEV_KEY_FILE);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_EQ(buildTrustKey(), dev->publicKey());
}

// ---- versions ----

TEST(ReleaseVersion, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        Version v;
    };
    const Case cases[] = {
        {"0.1.11", true, {0, 1, 11}},       {"1.2.1000000", true, {1, 2, 1000000}}, {"0.0.0", true, {0, 0, 0}},
        {"1.2", false, {}},                 {"1.2.3.4", false, {}},                 {"01.2.3", false, {}},
        {"1.2.+3", false, {}},              {"1.2.1000001", false, {}},            {"1.2.-0", false, {}},
        {"1.-1.0", false, {}},              {"1..3", false, {}},                   {"1.2.", false, {}},
        {"", false, {}},                    {"1.2.3 ", false, {}},                 {" 1.2.3", false, {}},
        {"1.2.a", false, {}},               {"1.2.99999999999999999999", false, {}}, {"1.2.007", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parseVersion(c.text);
        if (c.ok) {
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, c.v);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().text, "invalid version");
        }
    }
}

TEST(ReleaseVersion, NewerTable) {
    struct Case {
        const char* candidate;
        const char* current;
        std::optional<bool> newer;  // nullopt: "invalid version"
    };
    const Case cases[] = {
        {"0.1.9", "0.1.11", false},  {"0.2.0", "0.1.11", true},   {"0.1.11", "0.1.11", false},
        {"0.1.12", "0.1.11", true},  {"1.0.0", "0.99.99", true},  {"0.1.10", "0.1.11", false},
        {"0.0.99", "0.1.0", false},  {"1.2", "0.1.11", std::nullopt}, {"0.2.0", "0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        auto r = newer(c.candidate, c.current);
        if (c.newer) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.newer);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "invalid version");
        }
    }
}

TEST(ReleaseFileName, PatternPerChannel) {
    EXPECT_EQ(releaseFileName(kWindowsChannel, "0.2.0"), "TolveraReforgedCompanion-0.2.0-windows-amd64.exe");
    EXPECT_EQ(releaseFileName(kLinuxChannel, "0.2.0"), "TolveraReforgedCompanion-0.2.0-linux-amd64");
    struct Case {
        const char* name;
        bool windows, linux;
    };
    const Case cases[] = {
        {"TolveraReforgedCompanion-0.2.0-windows-amd64.exe", true, false},
        {"TolveraReforgedCompanion-0.2.0-linux-amd64", false, true},
        {"TolveraReforgedCompanion-0.2-linux-amd64", false, false},
        {"TolveraReforgedCompanion-0.2.0-linux-amd64.exe", false, false},
        {"../TolveraReforgedCompanion-0.2.0-linux-amd64", false, false},
        {"TolveraReforgedCompanion-0.2.0-linux-amd64/x", false, false},
        {"TolveraReforgedCompanion-0.2.0-windows-amd64.exe\n", false, false},
        {"TolveraReforgedCompanion-a.2.0-windows-amd64.exe", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matchesReleaseFilePattern(kWindowsChannel, c.name), c.windows);
        EXPECT_EQ(matchesReleaseFilePattern(kLinuxChannel, c.name), c.linux);
    }
    EXPECT_EQ(&buildChannel(), &kLinuxChannel);
}

// ---- manifests ----

const std::string kContent = "the release file's bytes\n";

manifest goodManifest(const ReleaseChannel& channel = kLinuxChannel, const std::string& version = "0.2.0") {
    return release_signing::describeRelease(testKey(), channel, version, sha256(kContent),
                                            static_cast<std::int64_t>(kContent.size()));
}

std::string signedEnvelope(const manifest& m) {
    return release_signing::envelopeJson(testKey(), release_signing::manifestJson(m));
}

TEST(DecodeManifest, AcceptsASignedManifest) {
    auto m = decodeManifest(signedEnvelope(goodManifest()), testKey().publicKey(), kLinuxChannel);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->Version, "0.2.0");
    EXPECT_EQ(m->File, "TolveraReforgedCompanion-0.2.0-linux-amd64");
    EXPECT_EQ(m->SHA256, hexLower(sha256(kContent)));
    EXPECT_EQ(m->Size, static_cast<std::int64_t>(kContent.size()));

    auto win = decodeManifest(signedEnvelope(goodManifest(kWindowsChannel)), testKey().publicKey(), kWindowsChannel);
    ASSERT_TRUE(win) << win.error().text;
    EXPECT_EQ(win->File, "TolveraReforgedCompanion-0.2.0-windows-amd64.exe");
}

// Each case changes a signed manifest (re-signed unless the point is a bad signature) and names
// the error that must come out; cases with several faults check the order of the checks.
TEST(DecodeManifest, RejectionTable) {
    const Bytes key = testKey().publicKey();
    auto resigned = [](auto change) {
        manifest m = goodManifest();
        change(m);
        return signedEnvelope(m);
    };
    auto withPayload = [](const std::string& payload) { return release_signing::envelopeJson(testKey(), payload); };
    auto tamperedPayload = [](auto change) {
        auto env = nlohmann::json::parse(signedEnvelope(goodManifest()));
        auto payload = base64DecodeStrict(env["payload"].get<std::string>()).value();
        std::string text(payload.begin(), payload.end());
        change(text);
        env["payload"] = base64Encode(bytesOf(text));
        return env.dump();
    };
    auto digestSignedBy = [](const SigningKey& k, std::string_view content) {
        return base64Encode(k.sign(sha256(content)));
    };

    struct Case {
        const char* name;
        std::string answer;
        std::string error;  // empty: any JSON library error (not one of ours)
        Bytes key;
    };
    std::vector<Case> cases = {
        {"short trust key", signedEnvelope(goodManifest()), "invalid release trust key", Bytes(31, 1)},
        {"trust key checked before the answer", "not json", "invalid release trust key", Bytes(33, 1)},
        {"envelope not JSON", "{\"payload\":", "", key},
        {"envelope payload not text", R"({"payload":5,"signature":""})", "", key},
        {"payload not base64", R"({"payload":"!!!!","signature":"AAAA"})", "invalid base64 in release payload", key},
        {"payload base64 without fill", R"({"payload":"eyJ9","signature":""})", "release signature invalid", key},
        {"payload version changed", tamperedPayload([](std::string& t) { t.replace(t.find("0.2.0"), 5, "0.3.0"); }),
         "release signature invalid", key},
        {"payload size changed", tamperedPayload([](std::string& t) { t.replace(t.find("\"size\":"), 7, "\"size\":1"); }),
         "release signature invalid", key},
        {"payload with a space appended", tamperedPayload([](std::string& t) { t += ' '; }), "release signature invalid", key},
        {"envelope signed by another key",
         release_signing::envelopeJson(otherKey(), release_signing::manifestJson(goodManifest())),
         "release signature invalid", key},
        {"envelope signature missing", [] {
             auto env = nlohmann::json::parse(signedEnvelope(goodManifest()));
             env.erase("signature");
             return env.dump();
         }(), "release signature invalid", key},
        {"manifest not JSON", withPayload("{\"version\":"), "", key},
        {"sha256 with a non-hex digit", resigned([](manifest& m) { m.SHA256[5] = 'g'; }), "invalid release hash", key},
        {"sha256 too short", resigned([](manifest& m) { m.SHA256.pop_back(); m.SHA256.pop_back(); }), "invalid release hash", key},
        {"sha256 too long", resigned([](manifest& m) { m.SHA256 += "00"; }), "invalid release hash", key},
        {"sha256 missing", resigned([](manifest& m) { m.SHA256.clear(); }), "invalid release hash", key},
        {"hash checked before version", resigned([](manifest& m) { m.SHA256 = "zz"; m.Version = "1.2"; }),
         "invalid release hash", key},
        {"upper-case sha256", resigned([](manifest& m) {
             for (auto& ch : m.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }), "ok", key},
        {"digest signed by another key", resigned([&](manifest& m) { m.Signature = digestSignedBy(otherKey(), kContent); }),
         "binary signature invalid", key},
        {"digest signature of other bytes", resigned([&](manifest& m) { m.Signature = digestSignedBy(testKey(), "other"); }),
         "binary signature invalid", key},
        {"digest signature not base64", resigned([](manifest& m) { m.Signature = "not base64!"; }), "binary signature invalid", key},
        {"binary signature empty", resigned([](manifest& m) { m.Signature.clear(); }), "binary signature invalid", key},
        {"binary signature checked before version", resigned([](manifest& m) { m.Signature.clear(); m.Version = "x"; }),
         "binary signature invalid", key},
        {"version with two parts", resigned([](manifest& m) { m.Version = "1.2"; }), "invalid version", key},
        {"version with fill zero", resigned([](manifest& m) { m.Version = "01.2.3"; }), "invalid version", key},
        {"version checked before file", resigned([](manifest& m) { m.Version = "1.2.+3"; m.File = "x"; }), "invalid version", key},
        {"file of another version", resigned([](manifest& m) { m.File = "TolveraReforgedCompanion-0.1.9-linux-amd64"; }),
         "invalid artifact", key},
        {"file of the other platform",
         resigned([](manifest& m) { m.File = "TolveraReforgedCompanion-0.2.0-windows-amd64.exe"; }), "invalid artifact", key},
        {"file with a folder", resigned([](manifest& m) { m.File = "../" + m.File; }), "invalid artifact", key},
        {"size 0", resigned([](manifest& m) { m.Size = 0; }), "invalid artifact", key},
        {"size negative", resigned([](manifest& m) { m.Size = -1; }), "invalid artifact", key},
        {"size 268435457", resigned([](manifest& m) { m.Size = 268'435'457; }), "invalid artifact", key},
        {"size 268435456", resigned([](manifest& m) { m.Size = 268'435'456; }), "ok", key},
        {"size 1", resigned([](manifest& m) { m.Size = 1; }), "ok", key},
    };
    const std::vector<std::string> ours = {"invalid release trust key", "release signature invalid", "invalid release hash",
                                           "binary signature invalid", "invalid version", "invalid artifact",
                                           "invalid base64 in release payload"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decodeManifest(c.answer, c.key, kLinuxChannel);
        if (c.error == "ok") {
            EXPECT_TRUE(m) << m.error().text;
            continue;
        }
        ASSERT_FALSE(m);
        if (c.error.empty()) {
            EXPECT_FALSE(m.error().text.empty());
            EXPECT_EQ(std::find(ours.begin(), ours.end(), m.error().text), ours.end()) << m.error().text;
        } else {
            EXPECT_EQ(m.error().text, c.error);
        }
    }
}

TEST(DecodeManifest, EveryPayloadByteIsCoveredBySignature) {
    const std::string payload = release_signing::manifestJson(goodManifest());
    const auto sig = base64Encode(testKey().sign(payload));
    for (std::size_t i = 0; i < payload.size(); ++i) {
        std::string changed = payload;
        changed[i] ^= 0x01;
        nlohmann::json env = {{"payload", base64Encode(bytesOf(changed))}, {"signature", sig}};
        auto m = decodeManifest(env.dump(), testKey().publicKey(), kLinuxChannel);
        ASSERT_FALSE(m) << "byte " << i;
        EXPECT_EQ(m.error().text, "release signature invalid") << "byte " << i;
    }
}

// ---- Check and Download against the dev service ----

class ReleaseSource : public ::testing::Test {
protected:
    test::ServiceFixture fixture;
    dev::DevService& svc = fixture.service();
    ContextPtr ctx = Context::background();
    const Bytes devKey = buildTrustKey();

    std::shared_ptr<releaseProvider> provider(UpdateProgress progress = {}) {
        return std::make_shared<releaseProvider>(devKey, std::move(progress));
    }
    UpdateCheckRequest linuxRequest(std::string current = settings::kVersion) {
        return {std::move(current), "linux", "amd64"};
    }
    dev::ReleaseCatalog& catalog() { return svc.feature<dev::ReleaseCatalog>(); }
};

TEST_F(ReleaseSource, CheckFindsOnlyNewerReleases) {
    auto p = provider();
    EXPECT_EQ(p->Name(), "tolvera-signed");

    // The dev service starts out publishing this build's own version.
    auto same = p->Check(ctx, linuxRequest());
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_FALSE(*same);

    ASSERT_TRUE(catalog().publish(kLinuxChannel, "0.1.9", kContent));
    auto older = p->Check(ctx, linuxRequest());
    ASSERT_TRUE(older) << older.error().text;
    EXPECT_FALSE(*older);

    ASSERT_TRUE(catalog().publish(kLinuxChannel, "0.2.0", kContent));
    auto found = p->Check(ctx, linuxRequest());
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_TRUE(*found);
    const UpdateRelease& r = **found;
    EXPECT_EQ(r.version, "0.2.0");
    EXPECT_EQ(r.name, "톨베라 리포지드 0.2.0");
    EXPECT_EQ(r.artifact.fileName, "TolveraReforgedCompanion-0.2.0-linux-amd64");
    EXPECT_EQ(r.artifact.fileType, "exe");
    EXPECT_EQ(r.artifact.size, static_cast<std::int64_t>(kContent.size()));
    EXPECT_EQ(r.artifact.platform, "linux");
    EXPECT_EQ(r.artifact.architecture, "amd64");
    EXPECT_EQ(r.digestAlgorithm, "sha256");
    auto digest = sha256(kContent);
    EXPECT_EQ(r.digest, Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(r.signatureAlgorithm, "ed25519");
    EXPECT_TRUE(ed25519Verify(devKey, r.digest, r.signature));

    // The manifest request carries no headers of the program's own, and only the Linux
    // manifest is ever asked for.
    auto reqs = svc.requestsTo("/v1/companion/releases/current-linux-amd64.json");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_TRUE(svc.requestsTo("/v1/companion/releases/current.json").empty());

    auto malformedCurrent = p->Check(ctx, linuxRequest("0.1"));
    ASSERT_FALSE(malformedCurrent);
    EXPECT_EQ(malformedCurrent.error().text, "invalid version");
}

TEST_F(ReleaseSource, CheckRefusesOtherPlatforms) {
    auto p = provider();
    for (auto [platform, arch] : {std::pair{"windows", "amd64"}, {"linux", "arm64"}, {"", ""}, {"Linux", "amd64"}}) {
        SCOPED_TRACE(std::string(platform) + "/" + arch);
        auto r = p->Check(ctx, {settings::kVersion, platform, arch});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Linux x64 required");
    }
    EXPECT_TRUE(svc.requests().empty());

    p->channel = kWindowsChannel;
    auto r = p->Check(ctx, {settings::kVersion, "linux", "amd64"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Windows x64 required");
    ASSERT_TRUE(catalog().publish(kWindowsChannel, "0.2.0", kContent));
    auto win = p->Check(ctx, {settings::kVersion, "windows", "amd64"});
    ASSERT_TRUE(win && *win) << (win ? "no release" : win.error().text);
    EXPECT_EQ((*win)->artifact.fileName, "TolveraReforgedCompanion-0.2.0-windows-amd64.exe");
    EXPECT_EQ((*win)->artifact.platform, "windows");
    EXPECT_EQ(svc.requestsTo("/v1/companion/releases/current.json").size(), 1u);
}

TEST_F(ReleaseSource, ManifestAnswerTable) {
    const std::string path = kLinuxChannel.manifestPath;
    ASSERT_TRUE(catalog().publish(kLinuxChannel, "0.2.0", kContent));
    const std::string good = *catalog().manifestFor(path);
    auto padded = [&](std::size_t total) {
        std::string s = good;
        s.append(total - s.size(), ' ');  // JSON allows trailing white space
        return s;
    };
    struct Case {
        const char* name;
        dev::ScriptedAnswer answer;
        std::string error;  // empty: a release is found
    };
    const Case cases[] = {
        {"exactly 65536 bytes", {200, padded(65'536)}, ""},
        {"65537 bytes", {200, padded(65'537)}, "invalid release response"},
        {"302 with a location", {302, "", "text/plain", {}, svc.origin() + path}, "redirect refused"},
        {"302 without a location", {302, ""}, "release server HTTP 302"},
        {"204", {204, ""}, "release server HTTP 204"},
        {"503", {503, good}, "release server HTTP 503"},
        {"cut short", {200, good, "application/json", {}, "", true}, "invalid release response"},
    };
    auto p = provider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clearScripts();
        svc.script("GET", path, c.answer);
        auto r = p->Check(ctx, linuxRequest());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_TRUE(*r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST_F(ReleaseSource, CheckEndsWithTheContext) {
    svc.script("GET", kLinuxChannel.manifestPath, {200, "{}", "application/json", std::chrono::seconds(20)});
    auto p = provider();
    auto short_ = Context::withCancel(ctx);
    std::thread canceller([&] {
        short_->waitFor(std::chrono::milliseconds(100));
        short_->cancel();
    });
    auto r = p->Check(short_, linuxRequest());
    canceller.join();
    ASSERT_FALSE(r);
}

// A destination that keeps what it is given, optionally refusing after a number of bytes.
struct MemoryWriter : UpdateWriter {
    std::string data;
    std::optional<std::size_t> failAfter;
    WriteOutcome write(std::span<const std::uint8_t> bytes) override {
        std::size_t n = bytes.size();
        if (failAfter && data.size() + n > *failAfter) n = *failAfter - data.size();
        data.append(reinterpret_cast<const char*>(bytes.data()), n);
        if (n < bytes.size()) return {n, Error{"disk full"}};
        return {n, std::nullopt};
    }
};

struct ProgressLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    UpdateProgress fn() {
        return [this](std::int64_t w, std::int64_t t) { calls.emplace_back(w, t); };
    }
};

TEST_F(ReleaseSource, DownloadStreamsWithProgressToBothCallbacks) {
    std::string content(300'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(catalog().publish(kLinuxChannel, "0.2.0", content));
    ProgressLog companion, updater;
    auto p = provider(companion.fn());
    auto found = p->Check(ctx, linuxRequest());
    ASSERT_TRUE(found && *found);

    MemoryWriter out;
    auto done = p->Download(ctx, **found, out, updater.fn());
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(out.data, content);

    const auto size = static_cast<std::int64_t>(content.size());
    ASSERT_GE(updater.calls.size(), 2u);
    EXPECT_EQ(updater.calls.front(), Report(0, size));
    EXPECT_EQ(updater.calls.back(), Report(size, size));
    for (std::size_t i = 1; i < updater.calls.size(); ++i) {
        EXPECT_GE(updater.calls[i].first, updater.calls[i - 1].first);
        EXPECT_EQ(updater.calls[i].second, size);
    }
    EXPECT_EQ(companion.calls, updater.calls);
    ASSERT_EQ(svc.requestsTo("/v1/companion/releases/TolveraReforgedCompanion-0.2.0-linux-amd64").size(), 1u);
}

TEST_F(ReleaseSource, DownloadAnswerTable) {
    ASSERT_TRUE(catalog().publish(kLinuxChannel, "0.2.0", kContent));
    auto found = provider()->Check(ctx, linuxRequest());
    ASSERT_TRUE(found && *found);
    const UpdateRelease release = **found;
    const std::string filePath = std::string(kReleasesPath) + release.artifact.fileName;
    const auto size = static_cast<std::int64_t>(kContent.size());

    struct Case {
        const char* name;
        std::optional<dev::ScriptedAnswer> answer;
        std::optional<std::size_t> failAfter;
        std::string error;
        std::size_t maxWritten;  // the destination never receives more than this
    };
    const std::size_t n = kContent.size();
    const Case cases[] = {
        {"one byte short", dev::ScriptedAnswer{200, kContent.substr(0, n - 1)}, {}, "download size mismatch", n},
        {"one byte long", dev::ScriptedAnswer{200, kContent + "x"}, {}, "download size mismatch", n + 1},
        {"much longer", dev::ScriptedAnswer{200, kContent + std::string(100'000, 'x')}, {}, "download size mismatch", n + 1},
        {"404", dev::ScriptedAnswer{404, "missing"}, {}, "download rejected", 0},
        {"302 with a location", dev::ScriptedAnswer{302, "", "text/plain", {}, svc.origin() + filePath}, {},
         "redirect refused", 0},
        {"destination fails", std::nullopt, std::size_t{5}, "disk full", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clearScripts();
        if (c.answer) svc.script("GET", filePath, *c.answer);
        MemoryWriter out;
        out.failAfter = c.failAfter;
        ProgressLog log;
        auto r = provider()->Download(ctx, release, out, log.fn());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_LE(out.data.size(), c.maxWritten);
        if (!log.calls.empty()) {
            EXPECT_EQ(log.calls.front(), Report(0, size));
            EXPECT_EQ(log.calls.back().first, static_cast<std::int64_t>(out.data.size()));
        }
    }
}

TEST_F(ReleaseSource, DownloadRefusesBadReleasesWithoutARequest) {
    UpdateRelease base;
    base.artifact.fileName = "TolveraReforgedCompanion-0.2.0-linux-amd64";
    base.artifact.size = 10;
    struct Case {
        const char* name;
        std::string file;
        std::int64_t size;
    };
    const Case cases[] = {
        {"size 0", base.artifact.fileName, 0},
        {"size 268435457", base.artifact.fileName, 268'435'457},
        {"windows file", "TolveraReforgedCompanion-0.2.0-windows-amd64.exe", 10},
        {"path in the name", "../TolveraReforgedCompanion-0.2.0-linux-amd64", 10},
        {"empty name", "", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRelease r = base;
        r.artifact.fileName = c.file;
        r.artifact.size = c.size;
        MemoryWriter out;
        auto done = provider()->Download(ctx, r, out, {});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "invalid download");
    }
    EXPECT_TRUE(svc.requests().empty());

    // The largest size passes the check and is then held to the body's real length.
    UpdateRelease largest = base;
    largest.artifact.size = 268'435'456;
    svc.script("GET", std::string(kReleasesPath) + base.artifact.fileName, {200, "tiny"});
    MemoryWriter out;
    auto done = provider()->Download(ctx, largest, out, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "download size mismatch");
}

TEST(DownloadProgressWriter, CountsWhatTheDestinationAcceptedEvenOnError) {
    MemoryWriter dst;
    dst.failAfter = 6;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    downloadProgressWriter w;
    w.dst = &dst;
    w.total = 10;
    w.report = [&](std::int64_t a, std::int64_t b) { reports.emplace_back(a, b); };
    auto first = w.write(bytesOf("abcd"));
    EXPECT_EQ(first.count, 4u);
    EXPECT_FALSE(first.error);
    auto second = w.write(bytesOf("efgh"));
    EXPECT_EQ(second.count, 2u);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->text, "disk full");
    EXPECT_EQ(w.written, 6);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 10}, {6, 10}}));
}

}  // namespace
}  // namespace tolvera
