#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/companion.hpp"
#include "detect/map_verify.hpp"
#include "map_routes.hpp"
#include "support/companion_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kMapSha = "60be9861750facbfad8758254a2f76c0cfe78d54459a3bc187d49b1401fcd8e8";  // "map"
// Digest of kMaxMapBytes zero bytes, which is how the sparse file of the "exact.w3x" case reads.
constexpr const char* kZeros512MiBSha = "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767";

// Growing an empty file adds a range that reads as zeros without writing it, so on file systems
// with holes even a file of the largest size takes almost no disk space or time to make.
void sparseFile(const fs::path& p, std::uint64_t size) {
    test::writeFile(p, "");
    fs::resize_file(p, size);
}

TEST(HashMap, AcceptsAndRefusesFilesByTheMapRules) {
    TempDir dir;
    const auto& d = dir.path();
    // `make` receives the path built from `name` and creates whatever the case needs there.
    // `expected` holds either the digest or the error, so accepted and refused files go through
    // the same comparison.
    struct Case {
        std::string name;  // created in the temporary folder unless `path` is set
        std::function<void(const fs::path&)> make;
        Result<std::string> expected;
        std::string path = {};
    };
    // The inner lambda copies the text, because it runs in the loop below, long after the outer
    // parameter is gone.
    auto content = [](std::string text) { return [text](const fs::path& p) { test::writeFile(p, text); }; };
    std::vector<Case> cases;
    cases.push_back({"lower.w3x", content("map"), kMapSha});
    cases.push_back({"UPPER.W3X", content("map"), kMapSha});
    cases.push_back({"melee.W3m", content("map"), kMapSha});
    cases.push_back({"map.w3x.bak", content("map"), fail(kMapBadPath)});
    // The dot belongs to the folder, so the file inside it is refused for its path although its
    // content would hash.
    cases.push_back({"folder.w3x", [](const fs::path& p) {
                         fs::create_directory(p);
                         test::writeFile(p / "noext", "map");
                     },
                     fail(kMapBadPath), (d / "folder.w3x" / "noext").string()});
    // A good file is created under this name, but the call gets only the relative path, which is
    // refused by its form.
    cases.push_back({"relative.w3x", content("map"), fail(kMapBadPath), "relative.w3x"});
    cases.push_back({"empty.w3x", content(""), fail(kMapBadFile)});
    cases.push_back({"dir.w3x", [](const fs::path& p) { fs::create_directory(p); }, fail(kMapBadFile)});
    // Opening a FIFO for reading normally blocks until a writer appears, so this case would hang
    // if the file type were not dealt with first.
    cases.push_back({"fifo.w3x", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fail(kMapBadFile)});
    cases.push_back({"missing.w3x", [](const fs::path&) {}, fail("No such file or directory")});
    // Wine reaches a player's maps through a linked Documents folder, so links are followed.
    cases.push_back({"linked.w3x", [d](const fs::path& p) {
                         test::writeFile(d / "target.bin", "map");
                         fs::create_symlink(d / "target.bin", p);
                     },
                     kMapSha});
    cases.push_back({"dangling.w3x", [d](const fs::path& p) { fs::create_symlink(d / "nowhere.bin", p); },
                     fail("No such file or directory")});
    // The size limit is inclusive: kMaxMapBytes is hashed, and one byte more in the next case is
    // refused.
    cases.push_back({"exact.w3x", [](const fs::path& p) { sparseFile(p, kMaxMapBytes); }, kZeros512MiBSha});
    cases.push_back({"over.w3x", [](const fs::path& p) { sparseFile(p, kMaxMapBytes + 1); }, fail(kMapBadFile)});

    for (auto& c : cases) {
        c.make(d / c.name);
        std::string path = c.path.empty() ? (d / c.name).string() : c.path;
        auto r = hashMap(Context::background(), path);
        EXPECT_EQ(r, c.expected) << c.name << ": " << (r ? *r : r.error().text);
        std::error_code ec;
        // Each case cleans up after itself, so the two largest files never exist together. The
        // error_code form keeps a failed removal from throwing.
        fs::remove_all(d / c.name, ec);
    }
}

TEST(HashMap, UnreadableFileReportsThePlatformsError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    auto p = dir.path() / "locked.w3x";
    test::writeFile(p, "map");
    // Takes read permission even from the owner. The temporary folder can still be removed, since
    // deleting a file depends on the folder's permissions.
    fs::permissions(p, fs::perms::none);
    EXPECT_EQ(hashMap(Context::background(), p.string()), fail("Permission denied"));
}

TEST(HashMap, FileChangedWhileHashedIsRefused) {
    TempDir dir;
    auto p = dir.path() / "live.w3x";
    // Two read blocks' worth, so that the change lands between reads.
    const std::string original(3u << 20, 'a');
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"same size, new time",
         [&] {
             // Opening for both reading and writing keeps the content, where plain output would
             // truncate it, so one byte changes and the size stays at 3 MiB. The stream is a
             // temporary that closes at the end of this statement, so its write cannot disturb the
             // time set next.
             std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out).write("b", 1);
             // Moved by a clear five seconds, because a write soon after the file was made may
             // leave the same time on a coarse file clock.
             fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
         }},
        {"grown", [&] { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
        {"shrunk", [&] { fs::resize_file(p, 1u << 20); }},
    };
    for (const auto& change : changes) {
        // Written anew for each change, since the one before left the file altered or with another
        // size.
        test::writeFile(p, original);
        EXPECT_EQ(hashMap(Context::background(), p.string(), change.apply), fail(kMapChangedWhileHashing)) << change.what;
    }
    test::writeFile(p, original);
    // The counterpart to the loop: with a hook that does nothing the hash succeeds, so the
    // refusals above come from the changes and not from having a hook.
    EXPECT_TRUE(hashMap(Context::background(), p.string(), [] {})) << "an unchanged file hashes";
}

// A request's budget or the program's stop ends a hash of the largest map at once, not after it.
TEST(HashMap, StopsWhenItsContextEnds) {
    TempDir dir;
    auto p = dir.path() / "large.w3x";
    sparseFile(p, kMaxMapBytes);
    auto ctx = Context::withCancel(Context::background());
    EXPECT_EQ(hashMap(ctx, p.string(), [&] { ctx->cancel(); }), fail(kMapHashStopped)) << "cancelled while hashing";
    // Uses the context cancelled by the hook in the call before, so no hashing should start here.
    EXPECT_EQ(hashMap(ctx, p.string()), fail(kMapHashStopped)) << "ended before it began";
    // A timeout of zero has run out by the time the context is used, which covers the deadline as
    // opposed to a cancel.
    auto expired = Context::withTimeout(Context::background(), std::chrono::seconds(0));
    EXPECT_EQ(hashMap(expired, p.string()), fail(kMapHashStopped)) << "deadline passed";
}

// Gives each test a signed-in companion and a small valid map whose digest is kMapSha. The
// companion is created in SetUp, after the service fixture exists, and as a later member it is
// also released before the service and the folder. TearDown stops it while both are still there.
class VerifyMap : public ::testing::Test {
protected:
    void SetUp() override {
        c = newCompanion();
        token = test::signIn(*c, fixture.service());
        map = (dir.path() / "Tolvera.w3x").string();
        test::writeFile(map, "map");
    }
    void TearDown() override { c->stop(); }
    void releases(std::vector<MapRelease> list) { dev::setMapReleases(fixture.service(), std::move(list)); }
    // The whole state as JSON, so that one comparison shows whether a call changed anything in it.
    nlohmann::json snapshot() { return nlohmann::json(c->Snapshot()); }

    test::ServiceFixture fixture;
    TempDir dir;
    std::shared_ptr<Companion> c;
    std::string token;
    std::string map;
};

// The id is used twice and therefore copied rather than moved: "tolvera" gives the name "tolvera
// name". The match test relies on the 10 slots.
MapRelease release(std::string hash, std::string id) { return {std::move(hash), id, id + " name", "1.0", 10}; }

TEST_F(VerifyMap, MatchesOnlyTheExactLowerCaseHashAndTheFirstReleaseWins) {
    std::string upper = kMapSha;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        std::vector<MapRelease> list;
        const char* status;
        const char* matched;  // RPGID, or nullptr
    };
    const Case cases[] = {
        {"one match among others", {release(std::string(64, '0'), "other"), release(kMapSha, "tolvera")}, kMapReady, "tolvera"},
        {"two releases share the hash", {release(kMapSha, "first"), release(kMapSha, "second")}, kMapReady, "first"},
        {"upper-case hex", {release(upper, "upper")}, kMapUnknown, nullptr},
        {"no releases", {}, kMapUnknown, nullptr},
    };
    for (const auto& cs : cases) {
        releases(cs.list);
        ASSERT_TRUE(verifyMap(*c, map)) << cs.what;
        auto s = c->Snapshot();
        EXPECT_EQ(s.MapStatus, cs.status) << cs.what;
        EXPECT_EQ(s.MapPath, map);
        EXPECT_EQ(s.MapHash, kMapSha);
        if (cs.matched) {
            ASSERT_TRUE(s.Release) << cs.what;
            EXPECT_EQ(s.Release->RPGID, cs.matched);
            EXPECT_EQ(s.Release->Slots, 10);
        } else {
            EXPECT_FALSE(s.Release) << cs.what;
        }
    }
    auto sent = fixture.service().requestsTo("/v1/maps");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + token);
}

TEST_F(VerifyMap, FailuresAreRecordedAsTheMapStatus) {
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> arrange;
        std::string text;
    };
    const Case cases[] = {
        {"relative path", "Tolvera.w3x", [] {}, kMapBadPath},
        {"missing file", (dir.path() / "gone.w3x").string(), [] {}, "No such file or directory"},
        {"service refuses", map,
         [&] { fixture.service().script("GET", "/v1/maps", {.status = 500, .body = "{}"}, 1); },
         "서버가 요청을 거부했습니다 (HTTP 500)"},
        {"bad answer", map,
         [&] { fixture.service().script("GET", "/v1/maps", {.status = 200, .body = R"({"maps":{}})"}, 1); },
         "서버 응답 형식이 올바르지 않습니다"},
    };
    for (const auto& cs : cases) {
        // A match from before must not survive a failed verification.
        releases({release(kMapSha, "tolvera")});
        ASSERT_TRUE(verifyMap(*c, map));
        ASSERT_TRUE(c->Snapshot().Release);
        cs.arrange();
        auto r = verifyMap(*c, cs.path);
        ASSERT_FALSE(r) << cs.what;
        EXPECT_EQ(r.error().text, cs.text) << cs.what;
        auto s = c->Snapshot();
        EXPECT_EQ(s.MapStatus, cs.text) << cs.what;
        EXPECT_EQ(s.MapPath, cs.path) << cs.what;
        EXPECT_FALSE(s.Release) << cs.what;
    }
}

TEST_F(VerifyMap, NoConnectionIsRecorded) {
    fixture.service().stop();
    auto r = verifyMap(*c, map);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "서버 연결을 확인하세요");
    EXPECT_EQ(c->Snapshot().MapStatus, "서버 연결을 확인하세요");
}

TEST_F(VerifyMap, RefusedCallsLeaveTheStateAsItWas) {
    releases({release(kMapSha, "tolvera")});
    ASSERT_TRUE(verifyMap(*c, map));
    auto before = snapshot();

    {
        // A saved-slot listing holds the action lock.
        std::lock_guard busy(c->actions);
        auto r = verifyMap(*c, map);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "다른 작업이 진행 중입니다");
    }
    EXPECT_EQ(snapshot(), before);

    {
        std::lock_guard lock(c->mu);
        c->state.UpdatePending = true;
    }
    before = snapshot();
    auto gated = verifyMap(*c, map);
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().text, "업데이트 확인 또는 설치가 필요합니다");
    EXPECT_EQ(snapshot(), before);

    {
        std::lock_guard lock(c->mu);
        c->token.clear();
        c->state.User.reset();
    }
    before = snapshot();
    auto signedOut = verifyMap(*c, map);
    ASSERT_FALSE(signedOut);
    EXPECT_EQ(signedOut.error().text, "네이버 로그인이 필요합니다");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(VerifyMap, ResultIsDroppedWhenTheLoginChangedMeanwhile) {
    releases({release(kMapSha, "tolvera")});
    fixture.service().script("GET", "/v1/maps",
                             {.status = 200, .body = R"({"maps":[{"sha256":")" + std::string(kMapSha) + R"("}]})",
                              .delay = std::chrono::milliseconds(500)},
                             1);
    std::thread other([&] {
        // A new sign-in while the list is on its way.
        while (fixture.service().requestsTo("/v1/maps").empty()) Context::background()->waitFor(std::chrono::milliseconds(5));
        std::lock_guard lock(c->mu);
        c->token = "another-token";
    });
    auto r = verifyMap(*c, map);
    other.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "로그인이 변경되었습니다");
    auto s = c->Snapshot();
    EXPECT_EQ(s.MapStatus, "공식 배포본과 비교 중");
    EXPECT_EQ(s.MapHash, "");
    EXPECT_FALSE(s.Release);
}

TEST(MapFailure, KeepsPathAndHashAndClearsTheMatch) {
    auto c = newCompanion();
    {
        std::lock_guard lock(c->mu);
        c->state.MapPath = "/m/a.w3x";
        c->state.MapHash = kMapSha;
        c->state.Release = std::make_shared<const MapRelease>(release(kMapSha, "x"));
        c->state.Slots = {Slot{1, 2, 3, 4}};
        c->state.SlotCount = 1;
    }
    mapFailure(*c, "맵이 변경되었습니다. 다시 검사하세요");
    auto s = c->Snapshot();
    EXPECT_EQ(s.MapStatus, "맵이 변경되었습니다. 다시 검사하세요");
    EXPECT_EQ(s.MapPath, "/m/a.w3x");
    EXPECT_EQ(s.MapHash, kMapSha);
    EXPECT_FALSE(s.Release);
    EXPECT_TRUE(s.Slots.empty());
    EXPECT_EQ(s.SlotCount, 0);
}

}  // namespace
}  // namespace tolvera
