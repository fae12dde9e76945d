#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix_store.hpp"
#include "bridge/bridge_session.hpp"
#include "service/service_client.hpp"
#include "support/ardenix_test_support.hpp"
#include "support/bridge_test_support.hpp"
#include "support/eventually.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = Context::Clock;

const std::string kFirst = "function PreloadFiles takes nothing returns nothing\n";
const std::string kLast = "endfunction\n";
std::string line(const std::string& ability, const std::string& text) {
    return "call BlzSetAbilityTooltip('" + ability + "',\"" + text + "\",0)\n";
}
std::string statusOnly(const std::string& status) { return kFirst + line("Adef", status) + kLast; }

using test::eventually;

// A service that takes every request and closes the connection without a word: the "no answer"
// that a save must retry once with the same body.
class SilentService {
public:
    SilentService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("silent service cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentService() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mu_);
        return bodies_;
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[4096];
            // Read the head and as much body as Content-Length promises, then hang up.
            for (;;) {
                auto head = data.find("\r\n\r\n");
                if (head != std::string::npos) {
                    std::size_t want = 0;
                    auto cl = data.find("Content-Length: ");
                    if (cl != std::string::npos && cl < head) want = std::stoul(data.substr(cl + 16));
                    if (data.size() >= head + 4 + want) {
                        std::lock_guard lock(mu_);
                        bodies_.push_back(data.substr(head + 4, want));
                        break;
                    }
                }
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> bodies_;
};

// A bridge world whose verified map is the Ardenix release.
struct ArdenixWorld : test::BridgeWorld {
    ArdenixWorld() {
        edit([&](State& s) {
            s.Release = std::make_shared<const MapRelease>(MapRelease{mapHash, "ardenix-hardcore", "Ardenix", "1.4.1", 10});
        });
        svc().feature<dev::ArdenixStore>().setClock([]() -> std::int64_t { return 32400; });
    }
    fs::path folder() const {
        return home.path() / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraArdenix141";
    }
};

ardenixRequest req(std::string nonce, std::string op, std::int64_t slot, std::vector<std::string> codes = {},
                   std::int64_t level = 45, std::string name = "플레이어") {
    return ardenixRequest{std::move(nonce), std::move(op), std::move(name), slot, level, std::move(codes)};
}

class ArdenixExecute : public ::testing::Test {
protected:
    ArdenixWorld world;
    ArdenixBridge bridge{*world.companion};
    bridgeSession& session = bridge.session();
    std::string run(const ardenixRequest& r) { return bridge.executeArdenix(r); }
    std::size_t calls(const std::string& path) { return world.svc().requestsTo(path).size(); }
};

TEST_F(ArdenixExecute, SaveNeedsAListingFirstThenSendsTheKnownVersion) {
    EXPECT_EQ(run(req("000000001", "S", 2, {"AB"})), statusOnly("ERROR|000000001|REFRESH_REQUIRED"));
    EXPECT_EQ(calls("/v1/ardenix/slots/2"), 0u);

    EXPECT_EQ(run(req("000000002", "R", 1)), statusOnly("OK|000000002|R"));
    EXPECT_EQ(session.slotVersions, (std::map<std::int64_t, std::int64_t>{
                                        {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}}));

    EXPECT_EQ(run(req("000000003", "S", 2, {"AB", "c~"})), kFirst + line("Adef", "OK|000000003|S") + line("AHbz", "1") + kLast);
    EXPECT_EQ(run(req("000000004", "S", 2, {"AB", "c~"})), kFirst + line("Adef", "OK|000000004|S") + line("AHbz", "2") + kLast);
    auto posts = world.svc().requestsTo("/v1/ardenix/slots/2");
    ASSERT_EQ(posts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posts[i].method, "POST");
        auto body = json::parse(posts[i].body);
        std::string id = body.at("request_id");
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Exactly five keys, written in alphabetical order.
        EXPECT_EQ(posts[i].body, R"({"codes":["AB","c~"],"level":45,"player_name":"플레이어","request_id":")" + id +
                                     R"(","version":)" + std::to_string(i) + "}");
    }
    EXPECT_NE(json::parse(posts[0].body)["request_id"], json::parse(posts[1].body)["request_id"]);
    EXPECT_EQ(session.slotVersions[2], 2);
}

TEST_F(ArdenixExecute, SaveWithoutAnyAnswerIsRetriedOnceWithTheSameBody) {
    ASSERT_EQ(run(req("000000001", "R", 1)), statusOnly("OK|000000001|R"));
    {
        SilentService silent;
        setServiceOriginForTesting(silent.origin());
        EXPECT_EQ(run(req("000000002", "S", 4, {"Z"})), statusOnly("ERROR|000000002|SERVER_UNAVAILABLE"));
        setServiceOriginForTesting(world.svc().origin());
        auto bodies = silent.bodies();
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], bodies[1]);
        EXPECT_EQ(json::parse(bodies[0])["version"], 0);
    }
    EXPECT_TRUE(session.reloadRequired);
    // Doubt about that save blocks every save until a listing succeeds; loads still work.
    EXPECT_EQ(run(req("000000003", "S", 5, {"Z"})), statusOnly("ERROR|000000003|REFRESH_REQUIRED"));
    EXPECT_EQ(run(req("000000004", "L", 4)), statusOnly("ERROR|000000004|EMPTY_SLOT"));
    EXPECT_EQ(calls("/v1/ardenix/slots/5"), 0u);
    ASSERT_EQ(run(req("000000005", "R", 1)), statusOnly("OK|000000005|R"));
    EXPECT_FALSE(session.reloadRequired);
    EXPECT_EQ(run(req("000000006", "S", 5, {"Z"})), kFirst + line("Adef", "OK|000000006|S") + line("AHbz", "1") + kLast);
}

TEST_F(ArdenixExecute, ServiceFailuresBecomeCodes) {
    ASSERT_EQ(run(req("000000001", "R", 1)), statusOnly("OK|000000001|R"));
    struct Case {
        int status;
        std::string code;
    } cases[] = {{403, "MAP_OR_ACCOUNT_REJECTED"}, {404, "EMPTY_SLOT"},      {409, "CONFLICT_OR_LIMIT"},
                 {422, "INVALID_SAVE_DATA"},       {500, "SERVER_REJECTED"}, {503, "SERVER_REJECTED"}};
    for (const auto& c : cases) {
        world.svc().script("GET", "/v1/ardenix/slots/6", dev::ScriptedAnswer{c.status, "{}"}, 1);
        EXPECT_EQ(run(req("000000002", "L", 6)), statusOnly("ERROR|000000002|" + c.code)) << c.status;
    }
    // A 2xx answer that is not JSON is a rejection, not a success.
    world.svc().script("GET", "/v1/ardenix/slots", dev::ScriptedAnswer{200, "not json"}, 1);
    EXPECT_EQ(run(req("000000003", "R", 1)), statusOnly("ERROR|000000003|SERVER_REJECTED"));
}

TEST_F(ArdenixExecute, ALetterNoOperationHasIsAnsweredWithoutAServiceCall) {
    EXPECT_EQ(run(req("000000001", "X", 1)), statusOnly("ERROR|000000001|INVALID_SERVER_RESPONSE"));
    EXPECT_EQ(calls("/v1/ardenix/slots"), 0u);
    EXPECT_EQ(calls("/v1/ardenix/slots/1"), 0u);
}

TEST_F(ArdenixExecute, UnauthorisedLoadClosesTheSession) {
    ASSERT_EQ(run(req("000000001", "R", 1)), statusOnly("OK|000000001|R"));
    world.svc().script("GET", "/v1/ardenix/slots/3", dev::ScriptedAnswer{401, "{}"}, 1);
    EXPECT_EQ(run(req("000000002", "L", 3)), statusOnly("ERROR|000000002|SESSION_EXPIRED"));
    EXPECT_TRUE(session.sessionToken.empty());
    EXPECT_EQ(calls("/v1/session"), 1u);
    run(req("000000003", "R", 1));
    EXPECT_EQ(calls("/v1/session"), 2u);
}

TEST_F(ArdenixExecute, AnswersOutOfLimitsAreInvalidAndBlockSaves) {
    ASSERT_EQ(run(req("000000001", "R", 1)), statusOnly("OK|000000001|R"));
    json load = {{"version", 3}, {"player_name", "플레이어"}, {"codes", std::vector<std::string>(31, "A")}};
    world.svc().script("GET", "/v1/ardenix/slots/3", dev::ScriptedAnswer{200, load.dump()}, 1);
    EXPECT_EQ(run(req("000000002", "L", 3)), statusOnly("ERROR|000000002|INVALID_SERVER_RESPONSE"));
    EXPECT_TRUE(session.reloadRequired);
    EXPECT_EQ(run(req("000000003", "S", 3, {"A"})), statusOnly("ERROR|000000003|REFRESH_REQUIRED"));

    // The same for a listing; the earlier versions stay as they were.
    auto before = session.slotVersions;
    json list = {{"slots", {{{"slot", 2}, {"version", 1}, {"level", 1}}, {{"slot", 2}, {"version", 1}, {"level", 1}}}}};
    world.svc().script("GET", "/v1/ardenix/slots", dev::ScriptedAnswer{200, list.dump()}, 1);
    EXPECT_EQ(run(req("000000004", "R", 1)), statusOnly("ERROR|000000004|INVALID_SERVER_RESPONSE"));
    EXPECT_EQ(session.slotVersions, before);
}

TEST_F(ArdenixExecute, LoadForAnotherPlayerAndOtherMapsAreRefused) {
    dev::ArdenixStore::SavedSlot saved{.version = 2, .level = 7, .playerName = "Other", .codes = {"Q"}};
    world.svc().feature<dev::ArdenixStore>().put(test::BridgeWorld::kAccountId, 3, saved);
    ASSERT_EQ(run(req("000000001", "R", 1)), kFirst + line("Adef", "OK|000000001|R") + line("AHmt", "000000000200007") +
                                                 line("AOcr", "00000") + kLast);
    EXPECT_EQ(run(req("000000002", "L", 3)), statusOnly("ERROR|000000002|PLAYER_NAME_MISMATCH"));
    EXPECT_FALSE(session.reloadRequired);

    // A listing carries a slot field too, and the gate checks it against the release's count.
    EXPECT_EQ(run(req("000000003", "R", 10)), kFirst + line("Adef", "OK|000000003|R") + line("AHmt", "000000000200007") +
                                                  line("AOcr", "00000") + kLast);
    world.edit([](State& s) {
        auto r = *s.Release;
        r.Slots = 5;
        s.Release = std::make_shared<const MapRelease>(r);
    });
    EXPECT_EQ(run(req("000000004", "R", 6)), statusOnly("ERROR|000000004|INVALID_SLOT"));

    world.edit([](State& s) {
        auto r = *s.Release;
        r.RPGID = "Ardenix-Hardcore";
        s.Release = std::make_shared<const MapRelease>(r);
    });
    for (std::string op : {"R", "L", "S"})
        EXPECT_EQ(run(req("000000005", op, 1, op == "S" ? std::vector<std::string>{"A"} : std::vector<std::string>{})),
                  statusOnly("ERROR|000000005|OFFICIAL_MAP_REQUIRED"))
            << op;
}

// The loop, end to end: real files written like the game's Preload output, the dev service, and a
// clock the test moves.
class ArdenixLoop : public ::testing::Test {
protected:
    // Declared before the world: the loop's clock reads it until the world has stopped the loop.
    std::atomic<std::int64_t> clockOffsetSeconds{0};
    ArdenixWorld world;

    void SetUp() override {
        world.companion->bridgeClock = [this] { return Clock::now() + std::chrono::seconds(clockOffsetSeconds.load()); };
    }

    // Starts the loop and waits until its first clean-up is done: a leftover planted beforehand is
    // gone then. Without the folder made first there is nothing to plant, and the wait ends as soon
    // as the loop has made it, possibly before its clean-up.
    void start(bool makeFolderFirst = true) {
        if (makeFolderFirst) fs::create_directories(world.folder());
        bool planted = fs::exists(world.folder());
        if (planted) test::writeFile(world.folder() / "000000098-7.pld", "old");
        world.companion->spawn([c = world.companion.get()] { ArdenixBridge(*c).run(); });
        ASSERT_TRUE(eventually([&] { return fs::exists(world.folder()) && !fs::exists(world.folder() / "000000098-7.pld"); }));
    }

    // Drops a request file the way the game does (whole, then visible) and waits until the loop has
    // finished the tick that took it.
    void send(const std::string& bytes) {
        auto tmp = world.folder() / "request.tmp-test";
        test::writeFile(tmp, bytes);
        fs::rename(tmp, world.folder() / "request.pld");
        ASSERT_TRUE(eventually([&] { return !fs::exists(world.folder() / "request.pld"); }));
        // The loop holds bridgeWork for reading from the claim to the status, so this waits for that.
        std::unique_lock done(world.companion->bridgeWork);
    }
    std::string sendLines(const std::vector<std::string>& lines) {
        send(test::preloadFile(lines));
        return status();
    }
    std::string status() { return world.companion->Snapshot().BridgeStatus; }
    std::string answer(const std::string& nonce) {
        std::string first = test::readFile(world.folder() / (nonce + "-0.pld"));
        for (int i = 1; i < 40; ++i)
            EXPECT_EQ(test::readFile(world.folder() / (nonce + "-" + std::to_string(i) + ".pld")), first) << nonce << " copy " << i;
        return first;
    }
    std::size_t answerFiles(const std::string& nonce) {
        std::size_t n = 0;
        for (int i = 0; i < 40; ++i) n += fs::exists(world.folder() / (nonce + "-" + std::to_string(i) + ".pld"));
        return n;
    }
};

TEST_F(ArdenixLoop, FolderIsCreatedPrivateAndLeftoversAreCleared) {
    start(/*makeFolderFirst=*/false);
    for (auto dir : {world.folder(), world.folder().parent_path(), world.home.path() / "Documents"})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    world.companion->stop();
    world.companion->joinTasks();

    // A later start finds a request and answers of an earlier run: none of them is served.
    std::shared_ptr<Companion> again = newCompanion();
    {
        std::lock_guard lock(world.companion->mu);
        std::lock_guard lock2(again->mu);
        again->state = world.companion->state;
        again->token = world.companion->token;
    }
    std::swap(world.companion, again);
    again.reset();
    world.companion->bridgeClock = [] { return Clock::now(); };
    test::writeFile(world.folder() / "request.pld", "//TAC1|000000099|R|1|0|x\n");
    test::writeFile(world.folder() / "request.processing", "//TAC1|000000097|R|1|0|x\n");
    test::writeFile(world.folder() / "000000096-39.tmp", "half");
    start();
    EXPECT_EQ(answerFiles("000000099"), 0u);
    EXPECT_FALSE(fs::exists(world.folder() / "request.pld"));
    EXPECT_FALSE(fs::exists(world.folder() / "request.processing"));
    EXPECT_FALSE(fs::exists(world.folder() / "000000096-39.tmp"));
}

TEST_F(ArdenixLoop, ListSaveSaveLoadAndAcknowledge) {
    start();
    EXPECT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    EXPECT_EQ(answer("000000001"), statusOnly("OK|000000001|R"));

    EXPECT_EQ(sendLines({"//TAC1|000000002|S|3|45|플레이어", "//CODE|Ab1~", "//CODE|{x}"}), "아데닉스 서버 요청 처리: S");
    EXPECT_EQ(answer("000000002"), kFirst + line("Adef", "OK|000000002|S") + line("AHbz", "1") + kLast);
    EXPECT_EQ(sendLines({"//TAC1|000000003|S|3|46|플레이어", "//CODE|Ab1~", "//CODE|{y}"}), "아데닉스 서버 요청 처리: S");
    EXPECT_EQ(answer("000000003"), kFirst + line("Adef", "OK|000000003|S") + line("AHbz", "2") + kLast);
    auto posts = world.svc().requestsTo("/v1/ardenix/slots/3");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(json::parse(posts[0].body)["version"], 0);
    EXPECT_EQ(json::parse(posts[1].body)["version"], 1);

    EXPECT_EQ(sendLines({"//TAC1|000000004|L|3|0|플레이어"}), "아데닉스 서버 요청 처리: L");
    EXPECT_EQ(answer("000000004"), kFirst + line("Adef", "OK|000000004|L") + line("AHbz", "2") + line("AHwe", "Ab1~") +
                                       line("AHab", "{y}") + kLast);

    EXPECT_EQ(sendLines({"//TAC1|000000005|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    EXPECT_EQ(answer("000000005"), kFirst + line("Adef", "OK|000000005|R") + line("AHmt", "000000000200046") +
                                       line("AOcr", "000001970-01-01 18:00:00") + kLast);

    // The acknowledgement deletes that number's forty copies only, and leaves the status alone.
    world.companion->setBridgeStatus("marker");
    send("//TACACK|000000004\r\n");
    EXPECT_EQ(answerFiles("000000004"), 0u);
    EXPECT_EQ(answerFiles("000000003"), 40u);
    EXPECT_EQ(status(), "marker");
    send(test::preloadFile({"//TACACK|000000777"}));  // nothing to delete: no change at all
    EXPECT_EQ(status(), "marker");
    // With a header beside it, an acknowledgement is part of a request and deletes nothing.
    sendLines({"//TACACK|000000003", "//TAC1|000000006|R|1|0|플레이어"});
    EXPECT_EQ(answerFiles("000000003"), 40u);
    EXPECT_EQ(answerFiles("000000006"), 40u);
}

TEST_F(ArdenixLoop, RepeatsAreNotExecutedAgainAndChangedContentIsRefused) {
    start();
    ASSERT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    ASSERT_EQ(sendLines({"//TAC1|000000002|S|1|45|플레이어", "//CODE|AB", "//CODE|C"}), "아데닉스 서버 요청 처리: S");
    fs::remove(world.folder() / "000000002-5.pld");
    world.companion->setBridgeStatus("marker");

    // The same content is the same request: not sent again, not answered again.
    EXPECT_EQ(sendLines({"//TAC1|000000002|S|1|45|플레이어", "//CODE|AB", "//CODE|C"}), "marker");
    EXPECT_EQ(world.svc().requestsTo("/v1/ardenix/slots/1").size(), 1u);
    EXPECT_EQ(answerFiles("000000002"), 39u);

    // Other content under the same number, codes split differently among them, is refused.
    for (const auto& changed : {std::vector<std::string>{"//TAC1|000000002|S|1|46|플레이어", "//CODE|AB", "//CODE|C"},
                                std::vector<std::string>{"//TAC1|000000002|S|1|45|플레이어", "//CODE|A", "//CODE|BC"}}) {
        world.companion->setBridgeStatus("marker");
        EXPECT_EQ(sendLines(changed), "동일 요청 번호의 내용이 변경되어 차단했습니다") << changed.back();
        EXPECT_EQ(world.svc().requestsTo("/v1/ardenix/slots/1").size(), 1u);
        EXPECT_EQ(answerFiles("000000002"), 39u);
    }

    // A file that does not parse gets no answer, only the status.
    EXPECT_EQ(sendLines({"//TAC1|000000003|S|1|45|플레이어"}), "아데닉스 요청 형식 오류");
    EXPECT_EQ(answerFiles("000000003"), 0u);
    EXPECT_EQ(world.svc().requestsTo("/v1/ardenix/slots/1").size(), 1u);
}

TEST_F(ArdenixLoop, FailureScriptsStillReportTheOp) {
    start();
    world.edit([](State& s) { s.Processes.clear(); });
    EXPECT_EQ(sendLines({"//TAC1|000000001|L|2|0|플레이어"}), "아데닉스 서버 요청 처리: L");
    EXPECT_EQ(answer("000000001"), statusOnly("ERROR|000000001|GAME_NOT_RUNNING"));
}

TEST_F(ArdenixLoop, UnacknowledgedAnswersAreSweptAfterNinetySeconds) {
    start();
    ASSERT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    ASSERT_EQ(answerFiles("000000001"), 40u);
    clockOffsetSeconds = 60;
    // Two more requests: the sweep of the tick that took the first has run before the second.
    sendLines({"//TAC1|000000002|R|1|0|플레이어"});
    sendLines({"//TAC1|000000003|R|1|0|플레이어"});
    EXPECT_EQ(answerFiles("000000001"), 40u);
    clockOffsetSeconds = 91;
    EXPECT_TRUE(eventually([&] { return answerFiles("000000001") == 0; }));
    EXPECT_EQ(answerFiles("000000003"), 40u);  // formed at +60 s: about 31 s old

    // The number stays in the guard: the same request later gets no new answer.
    sendLines({"//TAC1|000000001|R|1|0|플레이어"});
    EXPECT_EQ(answerFiles("000000001"), 0u);
}

// "After ninety seconds" is more than ninety: an answer exactly that old stays one more sweep.
TEST_F(ArdenixLoop, AnAnswerExactlyNinetySecondsOldIsKept) {
    // A clock that stands still unless the test moves it, and counts the sweeps that read it.
    const auto base = Clock::now();
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto reads = std::make_shared<std::atomic<int>>(0);
    world.companion->bridgeClock = [base, offset, reads] {
        ++*reads;
        return base + std::chrono::seconds(offset->load());
    };
    start();
    ASSERT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    ASSERT_EQ(answerFiles("000000001"), 40u);

    *offset = 90;
    // With no request in the folder only the sweep reads the clock: the second read after the
    // move comes after a whole sweep that saw ninety seconds.
    const int before = reads->load();
    ASSERT_TRUE(eventually([&] { return reads->load() >= before + 2; }));
    EXPECT_EQ(answerFiles("000000001"), 40u);

    *offset = 91;
    EXPECT_TRUE(eventually([&] { return answerFiles("000000001") == 0; }));
}

// An answer that cannot be written whole leaves the status as it was; the copies written before the
// failure go with the sweep 90 seconds after the answer was formed.
TEST_F(ArdenixLoop, AFailedAnswerWriteLeavesTheStatus) {
    start();
    // A folder that nobody can remove stands where the sixth copy is written.
    fs::create_directories(world.folder() / "000000001-5.tmp" / "inside");
    world.companion->setBridgeStatus("marker");
    EXPECT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "marker");
    EXPECT_EQ(answerFiles("000000001"), 5u);
    EXPECT_EQ(world.svc().requestsTo("/v1/ardenix/slots").size(), 1u);
    clockOffsetSeconds = 91;
    EXPECT_TRUE(eventually([&] { return answerFiles("000000001") == 0; }));
}

// An acknowledgement ends its tick at once: the sweep waits for the next tick.
TEST_F(ArdenixLoop, AnAcknowledgementEndsTheTickWithoutTheSweep) {
    // From the moment the acknowledgement has been taken, the clock says the answer below is due
    // for the sweep, and counts the sweeps that read it so.
    auto placed = std::make_shared<std::atomic<bool>>(false);
    auto dueReads = std::make_shared<std::atomic<int>>(0);
    const auto request = world.folder() / "request.pld";
    world.companion->bridgeClock = [placed, dueReads, request] {
        const bool due = *placed && !fs::exists(request);
        if (due) ++*dueReads;
        return Clock::now() + std::chrono::seconds(due ? 91 : 0);
    };
    start();
    ASSERT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    ASSERT_EQ(answerFiles("000000001"), 40u);

    test::writeFile(world.folder() / "request.tmp-test", "//TACACK|000000777\r\n");
    fs::rename(world.folder() / "request.tmp-test", request);
    *placed = true;
    ASSERT_TRUE(eventually([&] { return !fs::exists(request); }));
    {
        // The acknowledgement's tick is over once the loop lets go of bridgeWork; a sweep right
        // after it would be done well within this pause, which ends long before the next tick.
        WriterLock tickDone(world.companion->bridgeWork);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(dueReads->load(), 0);
        EXPECT_EQ(answerFiles("000000001"), 40u);
    }
    // The next tick sweeps.
    EXPECT_TRUE(eventually([&] { return answerFiles("000000001") == 0; }));
}

TEST_F(ArdenixLoop, StopClearsTheFolder) {
    start();
    ASSERT_EQ(sendLines({"//TAC1|000000001|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    test::writeFile(world.folder() / "keep.txt", "not ours");
    world.companion->stop();
    world.companion->joinTasks();
    EXPECT_EQ(answerFiles("000000001"), 0u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(world.folder())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
}

// Documents moved into OneDrive after the game last ran: the loop serves the home folder's, takes
// up the moved one once the game's folder appears there, answers each request where it came from,
// and leaves neither with bridge files at the end.
TEST_F(ArdenixLoop, TheMovedDocumentsFolderIsTakenUpWhenTheGamesFolderAppears) {
    const fs::path moved = world.home.path() / "OneDrive" / "문서";
    const fs::path movedFolder = moved / "Warcraft III" / "CustomMapData" / "TolveraArdenix141";
    fs::create_directories(world.home.path() / ".config");
    test::writeFile(world.home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/OneDrive/문서\"\n");
    auto served = [&] { return world.companion->Snapshot().ArdenixFolders; };
    start();
    ASSERT_TRUE(eventually([&] { return served() == std::vector<std::string>{world.folder().string()}; }));
    EXPECT_FALSE(fs::exists(moved / "Warcraft III"));

    fs::create_directories(moved / "Warcraft III");
    ASSERT_TRUE(eventually([&] { return served().size() == 2; }));
    EXPECT_EQ(served().front(), movedFolder.string());
    test::writeFile(movedFolder / "request.tmp-test", test::preloadFile({"//TAC1|000000001|R|1|0|플레이어"}));
    fs::rename(movedFolder / "request.tmp-test", movedFolder / "request.pld");
    ASSERT_TRUE(eventually([&] { return fs::exists(movedFolder / "000000001-39.pld"); }));
    EXPECT_EQ(answerFiles("000000001"), 0u) << "answered only where the request came from";
    EXPECT_EQ(sendLines({"//TAC1|000000002|R|1|0|플레이어"}), "아데닉스 서버 요청 처리: R");
    EXPECT_FALSE(fs::exists(movedFolder / "000000002-0.pld"));

    world.companion->stop();
    world.companion->joinTasks();
    for (const auto& dir : {movedFolder, world.folder()}) EXPECT_TRUE(fs::is_empty(dir)) << dir;
}

}  // namespace
}  // namespace tolvera
