#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge.hpp"
#include "support/bridge_test_support.hpp"
#include "support/eventually.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the game's Preload output looks like: LF after the header, CR LF after each call, the
// map's request on a line of its own inside the preloaded text.
std::string preloadFile(std::string_view line) {
    return "function PreloadFiles takes nothing returns nothing\n\r\n\tcall PreloadStart()\r\n\tcall Preload( \"\n" +
           std::string(line) + "\n\" )\r\n\tcall PreloadEnd( 0.0 )\r\n\nendfunction\n\n\r\n";
}

TEST(ParseBridgeRequest, TableOfRequestFiles) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<ParsedBridgeRequest> parsed;
        std::string error;
    };
    const std::string padTo4097 = std::string(4097 - 23, ' ') + "\n//TAO3|123456789|PING\n";
    std::vector<Case> cases = {
        {"ping with LF", "//TAO3|123456789|PING\n", ParsedBridgeRequest{"123456789", "PING", 0}, ""},
        {"ping at end of file", "//TAO3|123456789|PING", std::nullopt, "invalid request"},
        {"LOAD10 cut off after LOAD1", preloadFile("//TAO3|123456789|LOAD10").substr(0, 115), std::nullopt, "invalid request"},
        {"preload output", preloadFile("//TAO3|000000001|SAVE12"), ParsedBridgeRequest{"000000001", "SAVE12", 12}, ""},
        {"other lines ignored", "junk\n//TAO3|123456789|SLOTS\nmore junk //TAO3|1|PING\n",
         ParsedBridgeRequest{"123456789", "SLOTS", 0}, ""},
        {"LOAD100", "//TAO3|123456789|LOAD100\n", ParsedBridgeRequest{"123456789", "LOAD100", 100}, ""},
        {"LOAD1", "//TAO3|123456789|LOAD1\n", ParsedBridgeRequest{"123456789", "LOAD1", 1}, ""},
        {"BUY99", "//TAO3|123456789|BUY99\n", ParsedBridgeRequest{"123456789", "BUY99", 99}, ""},
        {"CR LF", "//TAO3|123456789|PING\r\n", std::nullopt, "invalid request"},
        {"two lines", "//TAO3|123456789|PING\n//TAO3|123456789|PING\n", std::nullopt, "invalid request"},
        {"two different lines", "//TAO3|123456789|PING\n//TAO3|987654321|LOAD2\n", std::nullopt, "invalid request"},
        {"LOAD0", "//TAO3|123456789|LOAD0\n", std::nullopt, "invalid request"},
        {"LOAD101", "//TAO3|123456789|LOAD101\n", std::nullopt, "invalid request"},
        {"LOAD05", "//TAO3|123456789|LOAD05\n", std::nullopt, "invalid request"},
        {"load7", "//TAO3|123456789|load7\n", std::nullopt, "invalid request"},
        {"LOAD without slot", "//TAO3|123456789|LOAD\n", std::nullopt, "invalid request"},
        {"PING with slot", "//TAO3|123456789|PING1\n", std::nullopt, "invalid request"},
        {"eight-digit id", "//TAO3|12345678|PING\n", std::nullopt, "invalid request"},
        {"ten-digit id", "//TAO3|1234567890|PING\n", std::nullopt, "invalid request"},
        {"not at line start", " //TAO3|123456789|PING\n", std::nullopt, "invalid request"},
        {"trailing text", "//TAO3|123456789|PINGX\n", std::nullopt, "invalid request"},
        {"other tag", "//TAO4|123456789|PING\n", std::nullopt, "invalid request"},
        {"no line", "hello\n", std::nullopt, "invalid request"},
        {"empty", "", std::nullopt, "invalid request size"},
        {"4,097 bytes", padTo4097, std::nullopt, "invalid request size"},
        {"4,096 bytes", padTo4097.substr(1), ParsedBridgeRequest{"123456789", "PING", 0}, ""},
        {"NUL before line", std::string("\0\n//TAO3|123456789|PING\n", 25), ParsedBridgeRequest{"123456789", "PING", 0}, ""},
        {"invalid UTF-8 around", "\xff\xfe\n//TAO3|123456789|LOAD3\n\xc3", ParsedBridgeRequest{"123456789", "LOAD3", 3}, ""},
    };
    ASSERT_EQ(padTo4097.size(), 4097u);
    for (const auto& c : cases) {
        auto r = parseBridgeRequest(c.bytes);
        if (c.parsed) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            EXPECT_EQ(*r, *c.parsed) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        }
    }
}

// The loop against real files and the dev service, with an injectable clock for the sweeps.
class FileBridgeLoop : public ::testing::Test {
protected:
    test::BridgeWorld world;
    fs::path folder = world.home.path() / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";
    const Context::Clock::time_point start = Context::Clock::now();
    std::shared_ptr<std::atomic<std::int64_t>> secondsOffset = std::make_shared<std::atomic<std::int64_t>>(0);

    void SetUp() override {
        world.companion->bridgeClock = [start = start, offset = secondsOffset] {
            return start + std::chrono::seconds(offset->load());
        };
    }
    void startLoop() {
        world.companion->spawn([c = world.companion.get()] { FileBridge(*c).run(); });
        ASSERT_TRUE(test::eventually([&] { return world.companion->Snapshot().BridgeStatus == "보호 브리지 대기 중"; }));
    }
    fs::path copy(const std::string& id, int n) { return copyIn(folder, id, n); }
    static fs::path copyIn(const fs::path& dir, const std::string& id, int n) {
        return dir / (id + "-" + std::to_string(n) + ".pld");
    }
    bool answered(const std::string& id) { return fs::exists(copy(id, 39)); }
    // Drops a request as the game would (written beside, then in place) and waits for its answer.
    std::string ask(const std::string& id, const std::string& op) { return askIn(folder, id, op); }
    std::string askIn(const fs::path& dir, const std::string& id, const std::string& op) {
        fs::remove(copyIn(dir, id, 39));
        test::writeFile(dir / "request.tmp-game", preloadFile("//TAO3|" + id + "|" + op));
        fs::rename(dir / "request.tmp-game", dir / "request.pld");
        if (!test::eventually([&] { return fs::exists(copyIn(dir, id, 39)); })) return "(no answer)";
        return test::readFile(copyIn(dir, id, 0));
    }
    static std::string script(const std::string& line) { return *bridgeResponse(line); }
    void advanceTo(std::int64_t seconds) { secondsOffset->store(seconds); }
};

TEST_F(FileBridgeLoop, AnswersAPreloadRequestWithFortyCopies) {
    dev::setBridgeServerTime(world.svc(), 1'700'000'000);
    startLoop();
    EXPECT_EQ(ask("123456789", "PING"), script("OK|123456789|PING|1700000000"));
    for (int n = 0; n < 40; ++n) EXPECT_EQ(test::readFile(copy("123456789", n)), script("OK|123456789|PING|1700000000")) << n;
    EXPECT_FALSE(fs::exists(folder / "request.pld"));
    EXPECT_FALSE(fs::exists(folder / "request.processing"));
    EXPECT_EQ(world.companion->Snapshot().BridgeStatus, "최근 요청 처리: PING");
}

// A map's whole session: list, load, buy, save, each through a request file.
TEST_F(FileBridgeLoop, ServesEveryOperationThroughFiles) {
    dev::setBridgeSlot(world.svc(), test::BridgeWorld::kAccountId, 2, dev::BridgeSlot{5, 30, 3, {9, 8, 7, 6, 5, 4, 3, 2, 1}});
    startLoop();
    EXPECT_EQ(ask("000000001", "SLOTS"), script("OK|000000001|SLOTS|0|0|5|30|0|0"));
    EXPECT_EQ(ask("000000002", "LOAD2"), script("OK|000000002|LOAD2|3|9|8|7|6|5|4|3|2|1"));
    EXPECT_EQ(ask("000000003", "BUY2"), script("OK|000000003|BUY2|4|9|8|7|6|5|4|3|2|2"));
    EXPECT_EQ(ask("000000004", "SAVE2"), script("OK|000000004|SAVE2|5|9|8|7|6|5|4|3|2|2"));
    EXPECT_EQ(ask("000000005", "SAVE11"), script("ERROR|000000005|INVALID_SLOT"));
    EXPECT_EQ(world.companion->Snapshot().BridgeStatus, "최근 요청 처리: SAVE11");
    EXPECT_EQ(world.svc().requestsTo("/v1/session").size(), 1u);
}

TEST_F(FileBridgeLoop, FailureAnswersAlsoSetTheStatus) {
    world.edit([](State& s) {
        auto r = *s.Release;
        r.Slots = 20;
        s.Release = std::make_shared<const MapRelease>(r);
    });
    startLoop();
    EXPECT_EQ(ask("123456789", "SAVE12"), script("ERROR|123456789|RELOAD_REQUIRED"));
    EXPECT_EQ(world.companion->Snapshot().BridgeStatus, "최근 요청 처리: SAVE12");
    world.edit([](State& s) { s.Processes.clear(); });
    EXPECT_EQ(ask("123456780", "PING"), script("ERROR|123456780|GAME_NOT_RUNNING"));
}

TEST_F(FileBridgeLoop, UnparsableRequestsAreDroppedWithoutAnswer) {
    startLoop();
    for (std::string bytes : {std::string("//TAO3|123456789|PING\r\n"), std::string("//TAO3|123456789|PING\n//TAO3|123456789|PING\n"),
                              std::string(""), std::string(4097, '\n')}) {
        test::writeFile(folder / "request.pld", bytes);
        ASSERT_TRUE(test::eventually([&] { return !fs::exists(folder / "request.pld"); }));
    }
    // A valid request after them shows that the loop went on and that they got nothing.
    EXPECT_EQ(ask("222222222", "PING").substr(0, 10), "function P");
    for (auto& e : fs::directory_iterator(folder)) EXPECT_TRUE(e.path().filename().string().starts_with("222222222-")) << e.path();
    EXPECT_EQ(world.svc().requestsTo("/v1/ping").size(), 1u);
}

// A folder that cannot be moved out of the hand-off's way shows in the bridge status, with its
// path, for as long as it is there; then the waiting request is answered.
TEST_F(FileBridgeLoop, BlockingFolderShowsInTheStatusUntilItIsGone) {
    startLoop();
    const fs::path processing = folder / "request.processing";
    fs::create_directory(processing);
    test::writeFile(processing / "occupied", "x");
    test::ImmutableEntry immutable(processing);
    if (!immutable.set()) GTEST_SKIP() << "cannot make a folder immutable here";
    test::writeFile(folder / "request.tmp-game", preloadFile("//TAO3|123456789|PING"));
    fs::rename(folder / "request.tmp-game", folder / "request.pld");

    const std::string blocked = std::string(kBridgeBlocked) + processing.string();
    ASSERT_TRUE(test::eventually([&] { return world.companion->Snapshot().BridgeStatus == blocked; }));
    EXPECT_FALSE(answered("123456789"));

    immutable.lift();
    ASSERT_TRUE(test::eventually([&] { return answered("123456789"); }));
    EXPECT_TRUE(test::eventually([&] { return world.companion->Snapshot().BridgeStatus == "최근 요청 처리: PING"; }));
    EXPECT_FALSE(fs::exists(processing));
}

TEST_F(FileBridgeLoop, StartClearsLeftoversAndStopClearsEverything) {
    fs::create_directories(folder);
    test::writeFile(folder / "request.pld", "//TAO3|111111111|PING\n");  // from before the start: never answered
    test::writeFile(folder / "111111111-3.pld", "old");
    test::writeFile(folder / "keep.txt", "mine");
    startLoop();
    EXPECT_FALSE(fs::exists(folder / "request.pld"));
    EXPECT_FALSE(fs::exists(folder / "111111111-3.pld"));
    ASSERT_NE(ask("123456789", "PING"), "(no answer)");
    EXPECT_TRUE(world.svc().requestsTo("/v1/ping").size() == 1u);

    test::writeFile(folder / "request.processing", "x");
    world.companion->stop();
    world.companion->joinTasks();
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
}

TEST_F(FileBridgeLoop, StopClearsTheFolderWithoutTheLoop) {
    fs::create_directories(folder);
    for (auto name : {"request.pld", "request.processing", "123456789-0.pld", "123456789-39.tmp"}) test::writeFile(folder / name, "x");
    clearBridgeFolderAtStop(*world.companion);  // as the program wires it at start
    world.companion->stop();
    EXPECT_TRUE(fs::is_empty(folder));
    world.companion->stop();  // twice does no harm
}

TEST_F(FileBridgeLoop, AnswersAreSweptNinetySecondsAfterTheirLastWrite) {
    startLoop();
    ASSERT_NE(ask("100000001", "PING"), "(no answer)");
    ASSERT_NE(ask("100000002", "PING"), "(no answer)");
    advanceTo(60);
    ASSERT_NE(ask("100000001", "PING"), "(no answer)");  // answered again at second 60

    advanceTo(90);  // not more than 90 seconds yet: nothing goes
    ASSERT_NE(ask("100000003", "PING"), "(no answer)");
    EXPECT_TRUE(answered("100000002"));

    advanceTo(91);
    auto gone = [&](const std::string& id) {
        for (int n = 0; n < 40; ++n)
            if (fs::exists(copy(id, n))) return false;
        return true;
    };
    EXPECT_TRUE(test::eventually([&] { return gone("100000002"); }));
    EXPECT_TRUE(answered("100000001"));

    advanceTo(151);
    EXPECT_TRUE(test::eventually([&] { return gone("100000001"); }));
    EXPECT_TRUE(answered("100000003"));
}

// A repeated write is sent again with the same body for 120 seconds; after that the map's repeat
// gets the write's answer again and nothing reaches the service: a new request id there would
// execute the save (or a purchase) a second time.
TEST_F(FileBridgeLoop, PendingWritesLiveOneHundredTwentySecondsThenRepeatsGetTheirAnswer) {
    startLoop();
    ASSERT_NE(ask("100000001", "LOAD1"), "(no answer)");
    ASSERT_NE(ask("200000000", "SAVE1"), "(no answer)");
    advanceTo(120);
    const std::string again = ask("200000000", "SAVE1");  // still pending: same body
    ASSERT_NE(again, "(no answer)");
    auto saves = world.svc().requestsTo("/v1/slots/1/save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].body, saves[1].body);

    advanceTo(121);
    ASSERT_NE(ask("100000002", "PING"), "(no answer)");  // a tick at 121 sweeps it
    EXPECT_EQ(ask("200000000", "SAVE1"), again);
    EXPECT_EQ(ask("200000000", "BUY1"), script("ERROR|200000000|NONCE_REUSED"));
    EXPECT_EQ(world.svc().requestsTo("/v1/slots/1/save").size(), 2u);
    EXPECT_TRUE(world.svc().requestsTo("/v1/slots/1/buy").empty());
}

// An answer that cannot be written records no answer time and leaves the status: the sweep 90
// seconds later does not look for that id, so a copy of it that someone else put there stays.
TEST_F(FileBridgeLoop, AFailedAnswerWriteRecordsNothing) {
    startLoop();
    // A folder that nobody can remove stands where the first copy is written.
    fs::create_directories(folder / "300000000-0.tmp" / "inside");
    test::writeFile(folder / "300000000-5.pld", "not written by this answer");
    test::writeFile(folder / "request.tmp-game", preloadFile("//TAO3|300000000|PING"));
    fs::rename(folder / "request.tmp-game", folder / "request.pld");
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(folder / "request.pld"); }));
    {
        // The loop holds bridgeWork from the claim to the status: this waits for the whole tick.
        WriterLock tickDone(world.companion->bridgeWork);
    }
    EXPECT_EQ(world.companion->Snapshot().BridgeStatus, "보호 브리지 대기 중");
    EXPECT_FALSE(fs::exists(copy("300000000", 0)));

    advanceTo(91);
    ASSERT_NE(ask("300000001", "PING"), "(no answer)");
    ASSERT_NE(ask("300000002", "PING"), "(no answer)");  // the tick of the one before has swept
    EXPECT_TRUE(fs::exists(copy("300000000", 5)));
    EXPECT_EQ(world.svc().requestsTo("/v1/ping").size(), 3u);
}

// Documents moved into OneDrive after the game last ran: the desktop's documents folder is
// elsewhere, and the game's folder is in the home folder's Documents alone.
class FileBridgeTwoFolders : public FileBridgeLoop {
protected:
    fs::path moved = world.home.path() / "OneDrive" / "문서";
    fs::path movedFolder = moved / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";

    void SetUp() override {
        FileBridgeLoop::SetUp();
        fs::create_directories(world.home.path() / ".config");
        test::writeFile(world.home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/OneDrive/문서\"\n");
        fs::create_directories(world.home.path() / "Documents" / "Warcraft III");
        fs::create_directories(moved);
    }
    std::vector<std::string> served() { return world.companion->Snapshot().FileBridgeFolders; }
    static std::vector<std::string> bridgeFiles(const fs::path& dir) {
        std::vector<std::string> found;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "keep.txt") found.push_back(e.path().filename().string());
        return found;
    }
};

TEST_F(FileBridgeTwoFolders, TheGamesFolderAppearingInTheMovedFolderIsServedWithoutARestart) {
    dev::setBridgeServerTime(world.svc(), 1'700'000'000);
    startLoop();
    EXPECT_EQ(served(), std::vector<std::string>{folder.string()});
    EXPECT_FALSE(fs::exists(moved / "Warcraft III")) << "nothing is made where the game has not written";
    EXPECT_EQ(ask("100000001", "PING"), script("OK|100000001|PING|1700000000"));

    // The game runs again, now writing through the moved folder.
    fs::create_directories(moved / "Warcraft III");
    ASSERT_TRUE(test::eventually([&] { return served().size() == 2; }));
    EXPECT_EQ(served(), (std::vector<std::string>{movedFolder.string(), folder.string()}));
    EXPECT_EQ(askIn(movedFolder, "100000002", "PING"), script("OK|100000002|PING|1700000000"));
    EXPECT_FALSE(fs::exists(copy("100000002", 0))) << "the answer goes only where the request came from";
    EXPECT_EQ(fs::status(movedFolder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FileBridgeTwoFolders, ARequestInEitherFolderIsAnsweredThereAndTheEndLeavesNoAnswers) {
    dev::setBridgeServerTime(world.svc(), 1'700'000'000);
    fs::create_directories(moved / "Warcraft III");
    startLoop();
    ASSERT_EQ(served().size(), 2u);
    EXPECT_EQ(askIn(movedFolder, "200000001", "PING"), script("OK|200000001|PING|1700000000"));
    EXPECT_EQ(ask("200000002", "PING"), script("OK|200000002|PING|1700000000"));
    EXPECT_FALSE(fs::exists(copyIn(movedFolder, "200000002", 0)));
    EXPECT_FALSE(fs::exists(copy("200000001", 0)));
    // The same id in the other folder is a repeat like any other: answered where it came.
    EXPECT_EQ(ask("200000001", "PING"), script("OK|200000001|PING|1700000000"));

    test::writeFile(movedFolder / "keep.txt", "mine");
    world.companion->stop();
    world.companion->joinTasks();
    EXPECT_EQ(bridgeFiles(movedFolder), std::vector<std::string>{});
    EXPECT_EQ(bridgeFiles(folder), std::vector<std::string>{});
}

// stop() clears the folders the loop took at its start, both of them, however the desktop's
// documents folder has been set since; the loop has ended already here, so this is stop()'s work.
TEST_F(FileBridgeTwoFolders, StopClearsTheLoopsOwnFoldersNotOnesLookedUpAgain) {
    clearBridgeFolderAtStop(*world.companion);  // as the program wires it at start
    startLoop();
    world.companion->cancel();
    world.companion->joinTasks();

    const fs::path third = world.home.path() / "Third" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";
    for (const auto& dir : {folder, movedFolder, third}) {
        fs::create_directories(dir);
        for (auto name : {"request.pld", "123456789-0.pld", "123456789-39.tmp"}) test::writeFile(dir / name, "x");
    }
    test::writeFile(world.home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Third\"\n");
    world.companion->stop();
    EXPECT_EQ(bridgeFiles(folder), std::vector<std::string>{});
    EXPECT_EQ(bridgeFiles(movedFolder), std::vector<std::string>{});
    EXPECT_EQ(bridgeFiles(third).size(), 3u);
}

TEST(FileBridgeFolder, UnusableFolderEndsTheLoopWithItsStatus) {
    test::TempDir home;
    auto companion = newCompanion();
    {
        test::HomeOverride o(std::optional<std::string>("relative"));
        FileBridge(*companion).run();
        EXPECT_EQ(companion->Snapshot().BridgeStatus, "사용자 문서 폴더를 확인할 수 없습니다");
    }
    {
        test::HomeOverride o(home.path());
        test::writeFile(home.path() / "Documents", "a file where the folder should be");
        FileBridge(*companion).run();
        EXPECT_EQ(companion->Snapshot().BridgeStatus, "보호 브리지 폴더를 만들지 못했습니다");
    }
}

TEST(FileBridgeFolder, IsCreatedOwnerOnly) {
    test::TempDir home;
    test::HomeOverride o(home.path());
    auto companion = newCompanion();
    companion->spawn([c = companion.get()] { FileBridge(*c).run(); });
    auto dir = home.path() / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";
    ASSERT_TRUE(test::eventually([&] { return companion->Snapshot().BridgeStatus == "보호 브리지 대기 중"; }));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(home.path() / "Documents").permissions() & fs::perms::all, fs::perms::owner_all);
    companion->stop();
    companion->joinTasks();
}

}  // namespace
}  // namespace tolvera
