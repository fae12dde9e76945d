#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "detect/map_probe.hpp"
#include "detect/map_probe_windows.hpp"
#include "platform/child_process.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

using win::SnapshotTable;

// A snapshot function that answers `statuses` in turn (the last one again when they run out),
// writing `table` into the buffer on success and recording every size it was given.
struct FakeSnapshot {
    std::vector<std::uint32_t> statuses;
    std::vector<std::byte> table;
    std::vector<std::uint32_t> sizes;
    bool sawDirtyBuffer = false;

    win::SnapshotQuery query() {
        return [this](void* buffer, std::uint32_t size, std::uint32_t* length) {
            auto* bytes = static_cast<std::byte*>(buffer);
            for (std::uint32_t i = 0; i < size; ++i)
                if (bytes[i] != std::byte{0}) sawDirtyBuffer = true;
            std::memset(buffer, 0xAB, size);  // leftovers the next attempt must not see
            std::uint32_t st = statuses[std::min(sizes.size(), statuses.size() - 1)];
            sizes.push_back(size);
            *length = static_cast<std::uint32_t>(table.size());
            if (st == 0) std::memcpy(buffer, table.data(), std::min<std::size_t>(size, table.size()));
            return st;
        };
    }
};

void put64(std::vector<std::byte>& b, std::size_t at, std::uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

// A table with `count` in its head and the given (owner, handle value) entries.
std::vector<std::byte> table(SnapshotTable kind, std::uint64_t count,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
    std::vector<std::byte> b(16 + 40 * entries.size());
    put64(b, 0, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t at = 16 + 40 * i;
        if (kind == SnapshotTable::Process) {
            put64(b, at, entries[i].second);
            put64(b, at + 8, 1);  // handle count, unused
        } else {
            put64(b, at, 0xFFFF800000001000ull + i);  // object address, unused
            put64(b, at + 8, entries[i].first);
            put64(b, at + 16, entries[i].second);
        }
    }
    return b;
}

std::vector<std::uint32_t> sizesUpTo(std::uint32_t last) {
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t s = 65536; s <= last; s *= 2) sizes.push_back(s);
    return sizes;
}

TEST(HandleSnapshot, GrowsTheBufferOnlyWhileTheSystemSaysTooSmall) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> statuses;
        std::vector<std::uint32_t> expectedSizes;
        std::uint32_t expectedStatus;
    };
    const std::vector<Case> cases = {
        {"first size fits", {0}, {65536}, 0},
        {"length mismatch twice", {0xC0000004, 0xC0000004, 0}, sizesUpTo(262144), 0},
        {"buffer too small, then mismatch", {0xC0000023, 0xC0000004, 0xC0000023, 0}, sizesUpTo(524288), 0},
        {"success at the largest size", {0xC0000004, 0xC0000004, 0xC0000004, 0xC0000004, 0xC0000004, 0xC0000004,
                                         0xC0000004, 0xC0000004, 0},
         sizesUpTo(16777216), 0},
        {"still too small at 16 MiB", {0xC0000004}, sizesUpTo(16777216), 0xC0000004},
        {"access denied is no size problem", {0xC0000004, 0xC0000022}, sizesUpTo(131072), 0xC0000022},
    };
    for (const auto& c : cases) {
        FakeSnapshot fake{c.statuses, table(SnapshotTable::Process, 1, {{0, 4}})};
        auto read = win::readHandleSnapshot(fake.query());
        EXPECT_EQ(fake.sizes, c.expectedSizes) << c.name;
        EXPECT_EQ(read.status, c.expectedStatus) << c.name;
        EXPECT_FALSE(fake.sawDirtyBuffer) << c.name;
        if (c.expectedStatus == 0) {
            EXPECT_EQ(read.length, 56u) << c.name;
        }
    }
    EXPECT_EQ(sizesUpTo(16777216).size(), 9u);
}

TEST(HandleSnapshot, LengthAndCountMustFitTheBuffer) {
    struct Case {
        const char* name;
        std::uint64_t count;
        std::size_t entries;
        std::int64_t lengthDelta;  // returned length minus the table's own size
        std::size_t bufferSize;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"exact fit", 3, 3, 0, 16 + 120, nullptr},
        {"length with slack", 2, 2, 39, 200, nullptr},
        {"no handles", 0, 0, 0, 16, nullptr},
        {"length below the head", 0, 0, -1, 64, "invalid handle snapshot"},
        {"length beyond the buffer", 1, 1, 0, 55, "invalid handle snapshot"},
        {"one handle too many", 4, 3, 39, 200, "invalid handle count"},
        {"absurd count", 0xFFFFFFFFFFFFFFFFull, 1, 0, 56, "invalid handle count"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
        for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({0, 4 * (i + 1)});
        auto t = table(SnapshotTable::Process, c.count, entries);
        if (t.size() < 16) t.resize(16);
        std::uint32_t length = static_cast<std::uint32_t>(static_cast<std::int64_t>(t.size()) + c.lengthDelta);
        t.resize(std::max(t.size(), c.bufferSize));
        auto values = win::snapshotHandleValues(SnapshotTable::Process, std::span(t).first(c.bufferSize), length, 1);
        if (c.error) {
            ASSERT_FALSE(values) << c.name;
            EXPECT_EQ(values.error().text, c.error) << c.name;
        } else {
            ASSERT_TRUE(values) << c.name;
            EXPECT_EQ(values->size(), c.count) << c.name;
        }
    }
}

TEST(HandleSnapshot, FallsBackToTheSystemTableOnlyWhereTheProcessTableIsUnknown) {
    auto processTable = table(SnapshotTable::Process, 3, {{0, 0x10}, {0, 0x8}, {0, 0x24}});
    auto systemTable = table(SnapshotTable::System, 4, {{7, 0x4}, {42, 0x1c}, {8, 0x4}, {42, 0x10}});
    struct Case {
        std::uint32_t processStatus;
        bool usesSystem;
        std::vector<std::uint64_t> expected;  // empty with an error expected
    };
    const std::vector<Case> cases = {
        {0, false, {0x10, 0x8, 0x24}},
        {0xC0000003, true, {0x1c, 0x10}},  // invalid info class
        {0xC0000002, true, {0x1c, 0x10}},  // not implemented
        {0xC0000022, false, {}},           // access denied is returned
    };
    for (const auto& c : cases) {
        FakeSnapshot process{{c.processStatus}, processTable};
        FakeSnapshot system{{0xC0000004, 0}, systemTable};
        auto values = win::processHandleValues(process.query(), system.query(), 42);
        EXPECT_EQ(system.sizes.empty(), !c.usesSystem) << std::hex << c.processStatus;
        if (c.expected.empty()) {
            ASSERT_FALSE(values);
            EXPECT_NE(values.error().text.find("0xC0000022"), std::string::npos) << values.error().text;
        } else {
            ASSERT_TRUE(values) << values.error().text;
            EXPECT_EQ(*values, c.expected) << std::hex << c.processStatus;
        }
    }
    // The fallback's own failures are returned too, and its table gets the same checks.
    FakeSnapshot unknown{{0xC0000003}, processTable};
    FakeSnapshot tooSmall{{0xC0000004}, systemTable};
    auto failed = win::processHandleValues(unknown.query(), tooSmall.query(), 42);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("0xC0000004"), std::string::npos);
    EXPECT_EQ(tooSmall.sizes.size(), 9u);
    FakeSnapshot bad{{0}, table(SnapshotTable::System, 5, {{42, 4}})};
    auto badCount = win::processHandleValues(unknown.query(), bad.query(), 42);
    ASSERT_FALSE(badCount);
    EXPECT_EQ(badCount.error().text, "invalid handle count");
}

TEST(MapPaths, PrefixRuleMapRuleAndFirstSpellingWins) {
    struct Case {
        std::vector<std::wstring> finalPaths;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{L"\\\\?\\C:\\Games\\Maps\\Tolvera.w3x"}, {"C:\\Games\\Maps\\Tolvera.w3x"}},
        {{L"\\\\?\\UNC\\server\\share\\maps\\rpg.w3x"}, {"\\\\server\\share\\maps\\rpg.w3x"}},
        {{L"\\\\?\\D:\\x\\OLD.W3M", L"\\\\?\\D:\\x\\map.w3x.tmp", L"\\\\?\\D:\\x.w3x\\notes.txt"}, {"D:\\x\\OLD.W3M"}},
        {{L"\\\\?\\C:\\M\\Map.w3x", L"\\\\?\\C:\\m\\MAP.W3X", L"\\\\?\\C:\\M\\Map.w3x", L"\\\\?\\C:\\M\\Other.w3x"},
         {"C:\\M\\Map.w3x", "C:\\M\\Other.w3x"}},
        {{L"\\\\?\\C:\\맵\\톨베라.w3x", L"\\\\?\\c:\\맵\\톨베라.W3X"}, {"C:\\맵\\톨베라.w3x"}},
        {{L"relative\\map.w3x", L"\\\\?\\Z:\\tmp\\.w3x"}, {"Z:\\tmp\\.w3x"}},
    };
    for (const auto& c : cases) {
        // As openMapFiles takes each final path: UTF-16 to UTF-8, prefix off, map rule, once.
        MapPathList list;
        for (const auto& p : c.finalPaths) list.add(stripLongPathPrefix(win::toUtf8(p)));
        EXPECT_EQ(list.paths(), c.expected) << win::toUtf8(c.finalPaths.front());
    }
}

// The real probe against a real process of this system that holds map files open.
TEST(OpenMapFiles, ListsTheMapsAnotherProcessHoldsOpen) {
    wintest::TempFolder dir;
    auto first = dir.write("maps/Tolvera RPG.w3x", "map one");
    auto other = dir.write("maps/톨베라 맵.W3M", "map two");
    auto temp = dir.write("maps/save.w3x.tmp", "not a map");
    auto text = dir.write("maps/readme.txt", "not a map");
    wintest::FileHolder holder({first, temp, text, other, first});
    ASSERT_TRUE(holder.ready());

    auto maps = openMapFiles(holder.pid());
    ASSERT_TRUE(maps) << maps.error().text;
    EXPECT_EQ(*maps, (std::vector<std::string>{wintest::finalPath(first), wintest::finalPath(other)}));
    EXPECT_NE(maps->front().find("Tolvera RPG.w3x"), std::string::npos) << maps->front();
    EXPECT_FALSE(maps->front().starts_with("\\\\?\\")) << maps->front();
}

TEST(OpenMapFiles, NoMapIsAnEmptyListAndAMissingProcessAnError) {
    wintest::TempFolder dir;
    wintest::FileHolder idle({dir.write("notes.txt", "x")});
    ASSERT_TRUE(idle.ready());
    auto none = openMapFiles(idle.pid());
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_TRUE(none->empty());

    // Process numbers are multiples of four far below this one.
    auto gone = openMapFiles(0xFFFFFFFCu);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().text.find("open process failed"), std::string::npos) << gone.error().text;
}

// A game that runs with higher rights refuses the probe's open; Wine grants every open, so the
// refusal comes through the open's seam.
TEST(OpenMapFiles, AGameThatRefusesTheOpenForItsRightsIsSaidSoAndOtherFailuresAsThey) {
    struct Case {
        const char* name;
        std::uint32_t error;
        std::string expected;  // the error text, or its start
    };
    const Case cases[] = {
        {"access denied", ERROR_ACCESS_DENIED, kGameNotReadable},
        {"another failure", ERROR_INVALID_PARAMETER, "open process failed"},
    };
    struct Restore {
        ~Restore() { win::setOpenProcessCallForTesting(nullptr); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win::setOpenProcessCallForTesting([&c](std::uint32_t, std::uint32_t* error) -> void* {
            *error = c.error;
            return nullptr;
        });
        auto maps = openMapFiles(GetCurrentProcessId());
        ASSERT_FALSE(maps);
        EXPECT_TRUE(maps.error().text.starts_with(c.expected)) << maps.error().text;
    }
}

// Wine answers a path query at once even while the handle has synchronous I/O pending (a blocked
// lock wait, a pending pipe read): tried, it never blocks there. So the block is made through the
// path call's seam: the query of one real map handle of a real process waits until the test ends.
TEST(OpenMapFiles, AHandleWhosePathQueryBlocksIsSkippedAndTheOtherMapsAreStillListed) {
    wintest::TempFolder dir;
    auto first = dir.write("first.w3x", "1");
    auto stuck = dir.write("stuck.w3x", "2");
    auto last = dir.write("last.w3m", "3");
    wintest::FileHolder holder({first, stuck, last});
    ASSERT_TRUE(holder.ready());

    // Shared with a worker that is still blocked when this test ends.
    auto release = std::make_shared<win::UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto blockedQueries = std::make_shared<std::atomic<int>>(0);
    win::setFinalPathCallForTesting([release, blockedQueries](void* h, wchar_t* buffer, std::uint32_t units) {
        DWORD n = GetFinalPathNameByHandleW(static_cast<HANDLE>(h), buffer, units, 0);
        if (n > 0 && n < units && std::wstring_view(buffer, n).ends_with(L"stuck.w3x")) {
            ++*blockedQueries;
            WaitForSingleObject(release->get(), 60000);
        }
        return static_cast<std::uint32_t>(n);
    });
    struct Restore {
        std::shared_ptr<win::UniqueHandle> release;
        ~Restore() {
            SetEvent(release->get());
            win::setFinalPathCallForTesting(nullptr);
        }
    } restore{release};

    auto maps = openMapFiles(holder.pid());
    ASSERT_TRUE(maps) << maps.error().text;
    EXPECT_EQ(*maps, (std::vector<std::string>{wintest::finalPath(first), wintest::finalPath(last)}));
    EXPECT_EQ(*blockedQueries, 1);
}

// The path queries of one probe share one worker while each answers in time. One that overruns
// keeps its worker: the next query is answered on another, and the overrun one's late answer,
// given after its caller moved on, is nobody's answer.
TEST(PathQueries, ShareOneWorkerUntilAQueryOverrunsThenTheNextGetsItsOwn) {
    using namespace std::chrono_literals;
    auto release = std::make_shared<win::UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Restore {
        std::shared_ptr<win::UniqueHandle> release;
        ~Restore() { SetEvent(release->get()); }
    } restore{release};
    auto answeredOn = [](std::wstring text) {
        return [text] { return std::optional<std::wstring>(text + L"@" + std::to_wstring(GetCurrentThreadId())); };
    };
    auto thread = [](const std::optional<std::wstring>& answer) {
        return answer ? answer->substr(answer->find(L'@') + 1) : std::wstring();
    };

    win::PathQueries queries;
    auto first = queries.run(answeredOn(L"first"), 5s);
    auto second = queries.run(answeredOn(L"second"), 5s);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with(L"first@") && second->starts_with(L"second@"));
    EXPECT_EQ(thread(first), thread(second));
    EXPECT_NE(thread(first), std::to_wstring(GetCurrentThreadId()));

    auto stuckAnswered = std::make_shared<win::UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto stuck = queries.run(
        [release, stuckAnswered]() -> std::optional<std::wstring> {
            WaitForSingleObject(release->get(), 60000);
            SetEvent(stuckAnswered->get());
            return L"late";
        },
        50ms);
    EXPECT_FALSE(stuck);

    auto third = queries.run(answeredOn(L"third"), 5s);
    ASSERT_TRUE(third);
    EXPECT_NE(thread(third), thread(first));
    // The overrun query answers now; the queries after it still get their own answers.
    SetEvent(release->get());
    ASSERT_EQ(WaitForSingleObject(stuckAnswered->get(), 60000), WAIT_OBJECT_0);
    auto fourth = queries.run(answeredOn(L"fourth"), 5s);
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->starts_with(L"fourth@")) << *fourth;
    EXPECT_EQ(thread(fourth), thread(third));
}

// A probe copy is started for every game at each poll: it loads no system library beyond what its
// one job calls, none of those the companion and its window need.
TEST(ProbeCopy, LoadsNoLibraryOfTheCompanionOrItsWindow) {
    wintest::TempFolder dir;
    auto map = dir.write("Tolvera.w3x", "map");
    wintest::FileHolder holder({map});
    ASSERT_TRUE(holder.ready());
    auto listed = dir.path() / "modules.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"TOLVERA_TEST_LOADED_MODULES", listed.wstring().c_str()));
    auto run = runChild(Context::background(), wintest::programPath(), {"--probe-game-maps", std::to_string(holder.pid())});
    SetEnvironmentVariableW(L"TOLVERA_TEST_LOADED_MODULES", nullptr);
    ASSERT_TRUE(run) << run.error().text;
    ASSERT_EQ(run->exitStatus, 0);
    EXPECT_EQ(run->out, nlohmann::json::array({wintest::finalPath(map)}).dump() + "\n");

    auto modules = wintest::reportedModules(listed);
    // The list is the loader's whole one: the program and kernel32 are in it.
    ASSERT_TRUE(modules.contains("tolverareforgedcompanion.exe") && modules.contains("kernel32.dll"))
        << testing::PrintToString(modules);
    for (const char* library : wintest::kCompanionOnlyLibraries) {
        EXPECT_FALSE(modules.contains(library)) << library << " in " << testing::PrintToString(modules);
    }
}

// The program's probe role and probeGameMaps, which starts this test binary as its probe copy.
TEST(ProbeCopy, AnswersWithTheMapAndRefusesBadNumbers) {
    wintest::TempFolder dir;
    auto map = dir.write("Tolvera.w3x", "map");
    wintest::FileHolder holder({map});
    ASSERT_TRUE(holder.ready());
    auto ctx = Context::background();

    auto run = runChild(ctx, wintest::programPath(), {"--probe-game-maps", std::to_string(holder.pid())});
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->exitStatus, 0);
    EXPECT_EQ(run->out, nlohmann::json::array({wintest::finalPath(map)}).dump() + "\n");

    auto probed = probeGameMaps(ctx, holder.pid());
    ASSERT_TRUE(probed) << probed.error().text;
    EXPECT_EQ(*probed, std::vector<std::string>{wintest::finalPath(map)});

    for (const char* bad : {"0", "-5", "12x", "4294967296", " 7", "+7", ""}) {
        auto refused = runChild(ctx, wintest::programPath(), {"--probe-game-maps", bad});
        ASSERT_TRUE(refused) << refused.error().text;
        EXPECT_EQ(refused->exitStatus, 2) << bad;
        EXPECT_EQ(refused->out, "") << bad;
    }
}

}  // namespace
}  // namespace tolvera
