#include <gtest/gtest.h>

#include <vector>

#include "app/crash_watch.hpp"
#include "platform/files.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = *parseCrashTime("2027-01-05T04:30:00.000Z");

struct DecideCase {
    const char* what;
    EndKind kind;
    std::vector<PastEnd> earlier;  // this end not among them
    AfterEnd expected;
};

TEST(DecideAfterEnd, RestartsUntilTheThirdUnexpectedEndWithinTenMinutes) {
    const std::vector<DecideCase> cases = {
        {"a quit", EndKind::Quit, {}, AfterEnd::Nothing},
        {"a quit after many ends", EndKind::Quit, {{kNow - 1min}, {kNow - 2min}}, AfterEnd::Nothing},
        {"the first crash", EndKind::Crash, {}, AfterEnd::Restart},
        {"the first vanishing", EndKind::Vanished, {}, AfterEnd::Restart},
        {"the second end", EndKind::Crash, {{kNow - 1min}}, AfterEnd::Restart},
        {"the third end", EndKind::Crash, {{kNow - 1min}, {kNow - 9min}}, AfterEnd::GiveUp},
        {"the third end, vanished", EndKind::Vanished, {{kNow - 1s}, {kNow - 2s}}, AfterEnd::GiveUp},
        {"a fourth end", EndKind::Crash, {{kNow - 1min}, {kNow - 2min}, {kNow - 3min}}, AfterEnd::GiveUp},
        {"an old end outside the window", EndKind::Crash, {{kNow - 1min}, {kNow - 11min}}, AfterEnd::Restart},
        {"an end just ten minutes ago", EndKind::Crash, {{kNow - 1min}, {kNow - 10min}}, AfterEnd::Restart},
        {"ends from a clock set back", EndKind::Crash, {{kNow + 1min}, {kNow + 2min}}, AfterEnd::Restart},
        // The player started it again after the watcher gave up: a new budget.
        {"the first end since giving up", EndKind::Crash,
         {{kNow - 1min, true}, {kNow - 2min}, {kNow - 3min}}, AfterEnd::Restart},
        {"the second end since giving up", EndKind::Crash,
         {{kNow - 30s}, {kNow - 1min, true}, {kNow - 2min}}, AfterEnd::Restart},
        {"the third end since giving up", EndKind::Crash,
         {{kNow - 20s}, {kNow - 30s}, {kNow - 1min, true}, {kNow - 2min}}, AfterEnd::GiveUp},
        {"a give-up long ago", EndKind::Crash, {{kNow - 1min}, {kNow - 2min}, {kNow - 1h, true}}, AfterEnd::GiveUp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decideAfterEnd(c.kind, c.earlier, kNow), c.expected) << c.what;
}

TEST(CrashTime, TextRoundTripsAndOnlyItsOwnShapeParses) {
    const auto t = kNow + 1234ms;
    EXPECT_EQ(crashTimeText(t), "2027-01-05T04:30:01.234Z");
    EXPECT_EQ(parseCrashTime(crashTimeText(t)), t);
    EXPECT_EQ(parseCrashTime("2027-01-05T04:30:01Z"), kNow + 1s);
    for (const char* bad : {"", "2027-01-05 04:30:01Z", "2027-02-30T04:30:01Z", "2027-01-05T24:00:00Z",
                            "2027-01-05T04:30:01.2Z", "2027-01-05T04:30:01+09:00", "２027-01-05T04:30:01Z"})
        EXPECT_FALSE(parseCrashTime(bad)) << bad;
}

class CrashRecords : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path folder = root.path();

    CrashRecord record(int minute) {
        return CrashRecord{.time = crashTimeText(kNow + std::chrono::minutes(minute)),
                           .version = "1.2.3",
                           .cause = "signal 11",
                           .dump = minute % 2 ? "" : "whatever.dmp"};
    }
    std::vector<std::string> names() {
        auto n = *platform::listNames(folder);
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(CrashRecords, ReadBackNewestFirstAndOnlyTheNewestFiveKeptWithTheirDumps) {
    std::vector<std::string> written;
    for (int minute = 0; minute < 7; ++minute) {
        auto name = writeCrashRecord(folder, record(minute));
        ASSERT_TRUE(name) << name.error().text;
        written.push_back(*name);
        // A dump beside each record, named by the record's own stem.
        std::string dump = name->substr(0, name->size() - 5) + ".dmp";
        test::writeFile(folder / dump, "MDMP");
    }
    auto records = readCrashRecords(folder);
    ASSERT_EQ(records.size(), kKeptCrashRecords);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], record(6 - static_cast<int>(i))) << i;

    // The two oldest went with their dumps; nothing else is left behind.
    std::vector<std::string> kept;
    for (std::size_t i = 2; i < written.size(); ++i) {
        kept.push_back(written[i]);
        kept.push_back(written[i].substr(0, written[i].size() - 5) + ".dmp");
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(), kept);
}

TEST_F(CrashRecords, BadOrHalfWrittenFilesArePassedOver) {
    ASSERT_TRUE(writeCrashRecord(folder, record(1)));
    auto whole = writeCrashRecord(folder, record(2));
    ASSERT_TRUE(whole);
    const std::string text = test::readFile(folder / *whole);
    test::writeFile(folder / "crash-20270105043500000.json", text.substr(0, text.size() / 2));
    test::writeFile(folder / "crash-20270105043600000.json", R"({"time": "yesterday", "cause": "signal 11"})");
    test::writeFile(folder / "crash-20270105043700000.json", R"({"time": "2027-01-05T04:37:00Z", "cause": 11})");
    test::writeFile(folder / "crash-20270105043800000.json", R"({"time": "2027-01-05T04:38:00Z"})");
    test::writeFile(folder / "crash-20270105043900000.json", "[]");
    fs::create_directory(folder / "crash-20270105044000000.json");
    test::writeFile(folder / "notes.txt", R"({"time": "2027-01-05T04:41:00Z", "cause": "signal 6"})");

    auto records = readCrashRecords(folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], record(2));
    EXPECT_EQ(records[1], record(1));
    EXPECT_TRUE(readCrashRecords(folder / "missing").empty());
}

}  // namespace
}  // namespace tolvera
