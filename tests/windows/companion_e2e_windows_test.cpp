// The companion end to end under Wine, as a player meets it but without a window: the headless
// program (shell/headless) against the dev service, a stand-in game process under the game's
// name holding an official map open, and request files written as the game's Preload output
// writes them into the two bridge folders.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bridge/bridge.hpp"
#include "platform/files.hpp"
#include "documents_redirect.hpp"
#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trimCr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A request file as the game's Preload output writes it: the map's lines inside one Preload call.
std::string preloadFile(const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    return "function PreloadFiles takes nothing returns nothing\n\n\tcall PreloadStart()\n\tcall Preload( \"\n" + body +
           "\" )\n\tcall PreloadEnd( 0.0 )\n\nendfunction\n\n";
}

// Puts a whole request file in place at once, as the game's file output ends in one close.
void placeRequest(const fs::path& folder, const std::string& bytes) {
    auto temp = folder / "game-writing.txt";
    std::ofstream(temp, std::ios::binary) << bytes;
    ASSERT_TRUE(MoveFileExW(temp.c_str(), (folder / "request.pld").c_str(), MOVEFILE_REPLACE_EXISTING));
}

// The tooltip texts an answer script sets, by ability (the file bridge's number 1097098598 reads
// as Adef).
std::map<std::string, std::string> tooltips(const std::string& script) {
    std::map<std::string, std::string> out;
    static const std::regex line(R"re(call BlzSetAbilityTooltip\((?:'(\w{4})'|(1097098598)),"([^"]*)",0\))re");
    for (std::sregex_iterator it(script.begin(), script.end(), line), end; it != end; ++it)
        out[(*it)[1].matched ? (*it)[1].str() : "Adef"] = (*it)[3].str();
    return out;
}

bool isBridgeFile(const std::string& name) {
    static const std::regex answer(R"(^[0-9]{9}-[0-9]{1,2}\.(pld|tmp)$)");
    return name == "request.pld" || name == "request.processing" || std::regex_match(name, answer);
}

std::vector<std::string> bridgeFilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) {
        auto name = wintest::utf8(e.path().filename());
        if (isBridgeFile(name)) names.push_back(name);
    }
    return names;
}

class CompanionEndToEnd : public ::testing::Test {
protected:
    std::optional<std::string> origin = wintest::devServiceOrigin();
    wintest::TempFolder work;
    fs::path log = work.path() / "companion.log";
    // Documents moved out of the profile, as OneDrive's folder backup does, under a Korean user's
    // folder; the game has run since, so its folder is there. Restored once the companion has ended.
    fs::path documents = work.path() / wintest::pathFromUtf8("홍길동") / "OneDrive" / wintest::pathFromUtf8("문서");
    std::optional<wintest::DocumentsRedirect> redirect;
    fs::path fileBridge, ardenix;
    std::unique_ptr<wintest::Process> game, companion;
    std::vector<std::string> browserPages;

    // Whether the game has run since Documents moved, so that its folder is in the moved one.
    virtual bool gameRanSinceTheMove() const { return true; }

    void SetUp() override {
        if (!origin) GTEST_SKIP() << wintest::kNoDevService;
        if (gameRanSinceTheMove()) fs::create_directories(documents / "Warcraft III");
        fs::create_directories(documents);
        redirect.emplace(documents);
        ASSERT_TRUE(redirect->ok());
        auto folders = bridgeDirectories();
        ASSERT_TRUE(folders) << folders.error().text;
        ASSERT_EQ(folders->size(), 2u);
        fileBridge = folders->front();
        ASSERT_EQ(wintest::utf8(fileBridge),
                  wintest::utf8(documents / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3"));
        ardenix = fileBridge.parent_path() / "TolveraArdenix141";
    }

    std::string logText() { return readAll(log); }

    // Starts the headless program and waits for its start-up update check, after which the
    // bridges run.
    void startCompanion() {
        companion = wintest::Process::start(wintest::binaryFolder() / "tolvera-headless.exe",
                                            {L"--service-origin", wintest::pathFromUtf8(*origin).wstring()},
                                            {.log = log, .lines = true});
        ASSERT_TRUE(companion);
        json s;
        ASSERT_TRUE(waitForState([](const json& j) { return j.value("updatePhase", "") == "latest"; }, 60s, &s))
            << s.dump() << "\n" << logText();
    }

    // One page operation through the headless program's control; its JSON result.
    std::optional<json> call(const std::string& op) {
        if (!companion->send(op)) return std::nullopt;
        for (;;) {
            auto line = companion->nextLine(60s);
            if (!line) return std::nullopt;
            if (line->starts_with("browser ")) {
                browserPages.push_back(line->substr(8));
            } else if (line->starts_with("ok ")) {
                return json::parse(line->substr(3), nullptr, false);
            } else if (line->starts_with("error ")) {
                ADD_FAILURE() << op << ": " << *line;
                return std::nullopt;
            }
        }
    }
    json snapshot() { return call("Snapshot").value_or(json::object()); }
    bool waitForState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds limit, json* last) {
        return wintest::waitUntil(
            [&] {
                *last = snapshot();
                return ready(*last);
            },
            limit);
    }

    // Writes a request and returns the answer's tooltips once all forty copies are there.
    std::map<std::string, std::string> ask(const fs::path& folder, const std::string& id,
                                           const std::vector<std::string>& lines) {
        placeRequest(folder, preloadFile(lines));
        auto last = folder / (id + "-39.pld");
        if (!wintest::waitUntil([&] { return fs::exists(last); }, 30s)) {
            ADD_FAILURE() << "no answer to " << lines.front() << "\n" << logText();
            return {};
        }
        auto first = readAll(folder / (id + "-0.pld"));
        for (int n = 1; n < 40; ++n) EXPECT_EQ(readAll(folder / (id + "-" + std::to_string(n) + ".pld")), first) << n;
        return tooltips(first);
    }
};

// Its driver gone, the program does not stay behind: the end of its input quits it.
TEST_F(CompanionEndToEnd, TheEndOfStandardInputQuitsTheProgram) {
    const fs::path input = work.path() / "commands.txt";
    std::ofstream(input, std::ios::binary) << "Snapshot\n";
    companion = wintest::Process::start(wintest::binaryFolder() / "tolvera-headless.exe",
                                        {L"--service-origin", wintest::pathFromUtf8(*origin).wstring()},
                                        {.log = log, .input = input});
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_NE(logText().find("ok {"), std::string::npos) << logText();
}

TEST_F(CompanionEndToEnd, VerifiesTheMapAnswersBothBridgesAndLeavesNoBridgeFilesWhenItQuits) {
    // The official map, as the service lists it and grants bridge sessions for it.
    auto mapPath = work.write("Maps/Ardenix 1.4.1.w3x", std::string(200'000, 'a') + "ardenix hardcore");
    const std::string mapHash = hexLower(sha256(readAll(mapPath)));
    json maps = {{"maps",
                  {{{"sha256", mapHash}, {"rpg_id", "ardenix-hardcore"}, {"rpg_name", "Ardenix"}, {"version", "1.4.1"},
                    {"slot_count", 10}}}}};
    ASSERT_EQ(wintest::devControl("POST", "/__dev/maps", maps).first, 204);

    // The stand-in game under the game's own name, which the program's process listing looks for.
    auto gameProgram = wintest::gameCopy(work.path() / "Warcraft III" / "_retail_" / "x86_64", "Warcraft III.exe");
    game = wintest::Process::start(gameProgram, {mapPath.wstring()}, {.lines = true});
    ASSERT_TRUE(game);
    ASSERT_EQ(trimCr(game->nextLine(30s).value_or("")), "ready");

    // Up to date at start, then signed in through the browser page it asks for.
    ASSERT_NO_FATAL_FAILURE(startCompanion());
    json s;
    ASSERT_TRUE(call("Login"));
    ASSERT_TRUE(wintest::waitUntil(
        [&] {
            if (browserPages.empty()) (void)snapshot();
            return !browserPages.empty();
        },
        30s));
    EXPECT_EQ(wintest::devGet(browserPages.front()).first, 200);
    ASSERT_TRUE(waitForState([](const json& j) { return j.contains("user") && !j["user"].is_null(); }, 30s, &s))
        << s.dump();

    ASSERT_TRUE(waitForState([](const json& j) { return !j.value("processError", "").empty() || !j["processes"].empty(); },
                             30s, &s))
        << s.dump();
    ASSERT_EQ(s["processes"].size(), 1u) << s.dump();

    // The next poll finds the game with its map and verifies it.
    ASSERT_TRUE(waitForState(
        [](const json& j) { return j.value("mapStatus", "") == "게임 연결 준비 완료"; }, 60s, &s))
        << s.dump() << "\n" << logText();
    EXPECT_EQ(s["mapHash"], mapHash);
    EXPECT_EQ(s["release"]["rpg_id"], "ardenix-hardcore");
    ASSERT_EQ(s["processes"].size(), 1u);
    EXPECT_EQ(s["processes"][0]["pid"], game->pid());
    EXPECT_EQ(s["processes"][0]["path"], wintest::utf8(gameProgram));
    EXPECT_EQ(s["processes"][0]["mapPath"], wintest::finalPath(mapPath));

    // The file bridge: PING, SLOTS, LOAD, SAVE, and the slot read back.
    auto status = [&](const std::string& id, const std::string& op) {
        return ask(fileBridge, id, {"//TAO3|" + id + "|" + op})["Adef"];
    };
    EXPECT_TRUE(std::regex_match(status("100000001", "PING"), std::regex(R"(OK\|100000001\|PING\|[0-9]+)")));
    EXPECT_TRUE(std::regex_match(status("100000002", "SLOTS"),
                                 std::regex(R"(OK\|100000002\|SLOTS(\|[0-9]+){6})")));
    std::smatch m;
    auto loaded = status("100000003", "LOAD1");
    ASSERT_TRUE(std::regex_match(loaded, m, std::regex(R"(OK\|100000003\|LOAD1\|([0-9]+)((\|[0-9]+){9}))"))) << loaded;
    const long version = std::stol(m[1]);
    const std::string values = m[2];
    EXPECT_EQ(status("100000004", "SAVE1"), "OK|100000004|SAVE1|" + std::to_string(version + 1) + values);
    EXPECT_EQ(status("100000005", "LOAD1"), "OK|100000005|LOAD1|" + std::to_string(version + 1) + values);

    // The Ardenix bridge: a listing (which a save needs first), a save and its load.
    const std::string name = "아데닉스 용사";
    auto listed = ask(ardenix, "200000001", {"//TAC1|200000001|R|1|0|" + name});
    EXPECT_EQ(listed["Adef"], "OK|200000001|R");
    auto saved = ask(ardenix, "200000002", {"//TAC1|200000002|S|2|45|" + name, "//CODE|Ab1~", "//CODE|x{}"});
    EXPECT_EQ(saved["Adef"], "OK|200000002|S");
    EXPECT_FALSE(saved["AHbz"].empty());
    auto load = ask(ardenix, "200000003", {"//TAC1|200000003|L|2|0|" + name});
    EXPECT_EQ(load["Adef"], "OK|200000003|L");
    EXPECT_EQ(load["AHbz"], "2");
    EXPECT_EQ(load["AHwe"], "Ab1~");
    EXPECT_EQ(load["AHab"], "x{}");
    // The map's acknowledgement takes that answer away.
    placeRequest(ardenix, preloadFile({"//TACACK|200000003"}));
    EXPECT_TRUE(wintest::waitUntil([&] { return !fs::exists(ardenix / "200000003-0.pld"); }, 10s));
    EXPECT_TRUE(fs::exists(ardenix / "200000002-0.pld"));

    // Quitting cleans both folders of every bridge file, answers not yet swept included.
    ASSERT_TRUE(companion->send("quit"));
    EXPECT_EQ(companion->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(bridgeFilesIn(fileBridge), std::vector<std::string>{});
    EXPECT_EQ(bridgeFilesIn(ardenix), std::vector<std::string>{});
}

// Documents moved (User Shell Folders\Personal) after the game last ran: its folder is in the
// profile's Documents alone. The companion answers there, and once the game's folder appears in
// the moved Documents, there too, without a restart. Signed out, the answers are failure lines:
// what matters here is where they are written.
class CompanionEndToEndMovedSinceTheGame : public CompanionEndToEnd {
protected:
    bool gameRanSinceTheMove() const override { return false; }
};

TEST_F(CompanionEndToEndMovedSinceTheGame, TheMovedFolderIsServedOnceTheGamesFolderAppearsThere) {
    auto profile = platform::homeDirectory();
    ASSERT_TRUE(profile);
    const fs::path profileGame = *profile / "Documents" / "Warcraft III";
    const fs::path profileBridge = profileGame / "CustomMapData" / "TolveraOnlineTestV3";
    fs::create_directories(profileGame);
    // Under Wine the profile's Documents may be a shared folder that other programs use at the
    // same time: only what is left empty is removed, never anything in it.
    struct Unplant {
        fs::path game, bridge;
        ~Unplant() {
            std::error_code ec;
            for (const auto& p : {bridge, bridge.parent_path() / "TolveraArdenix141", bridge.parent_path(), game})
                fs::remove(p, ec);
        }
    } unplant{profileGame, profileBridge};

    ASSERT_NO_FATAL_FAILURE(startCompanion());
    auto served = [](const json& j) { return j.value("fileBridgeFolders", std::vector<std::string>{}); };
    json s;
    ASSERT_TRUE(waitForState([&](const json& j) { return !served(j).empty(); }, 30s, &s)) << s.dump();
    EXPECT_EQ(served(s), std::vector<std::string>{wintest::utf8(profileBridge)});
    EXPECT_FALSE(fs::exists(documents / "Warcraft III"));
    EXPECT_TRUE(ask(profileBridge, "100000001", {"//TAO3|100000001|PING"})["Adef"].starts_with("ERROR|100000001|"));

    // The game runs again and writes through the moved folder.
    fs::create_directories(documents / "Warcraft III");
    ASSERT_TRUE(waitForState([&](const json& j) { return served(j).size() == 2; }, 30s, &s)) << s.dump();
    EXPECT_EQ(served(s), (std::vector<std::string>{wintest::utf8(fileBridge), wintest::utf8(profileBridge)}));
    EXPECT_TRUE(ask(fileBridge, "100000002", {"//TAO3|100000002|PING"})["Adef"].starts_with("ERROR|100000002|"));
    EXPECT_FALSE(fs::exists(profileBridge / "100000002-0.pld"));

    ASSERT_TRUE(companion->send("quit"));
    EXPECT_EQ(companion->wait(60s), std::optional<DWORD>(0)) << logText();
    EXPECT_EQ(bridgeFilesIn(fileBridge), std::vector<std::string>{});
    EXPECT_EQ(bridgeFilesIn(profileBridge), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvera
