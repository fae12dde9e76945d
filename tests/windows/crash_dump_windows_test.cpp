// A crash handed to its watcher from a real faulting process under Wine: the watcher's side reads
// the exception from the dying process and writes its dump from outside it.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "platform/crash_dump_windows.hpp"
#include "windows_process_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera::platform {
namespace {

using namespace std::chrono_literals;

TEST(CrashHandOff, LinesReadBackAsWrittenAndOthersAreNotHandOffs) {
    std::array<char, 64> line{};
    CrashHandOff written{4242, 0x7FF6A1B2C3D4ull};
    std::size_t n = formatCrashHandOff("crash ", written, line);
    ASSERT_GT(n, 6u);
    ASSERT_EQ(std::string_view(line.data(), 6), "crash ");
    ASSERT_EQ(line[n - 1], '\n');
    auto read = parseCrashHandOff(std::string_view(line.data() + 6, n - 7));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->thread, written.thread);
    EXPECT_EQ(read->pointers, written.pointers);

    std::array<char, 12> small{};
    EXPECT_EQ(formatCrashHandOff("crash ", written, small), 0u);
    for (std::string_view other : {"", "12", "12 ", "x 7f", "12 7fz", "12 0", "signal 11", "12 7f 1"})
        EXPECT_FALSE(parseCrashHandOff(other)) << other;
}

TEST(CrashHandOff, TheWatcherReadsTheFaultAndWritesAThreadsOnlyDumpFromOutside) {
    auto helper = wintest::Process::start(wintest::binaryFolder() / "windows_test_helper.exe", {L"fault"},
                                          {.lines = true});
    ASSERT_TRUE(helper);
    // With exactly the rights the watcher holds: Windows checks each of them.
    win::UniqueHandle process(OpenProcess(kWatchedProcessAccess, FALSE, helper->pid()));
    ASSERT_TRUE(process) << GetLastError();
    auto line = helper->nextLine(30s);
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->starts_with("crash ")) << *line;
    auto handOff = parseCrashHandOff(std::string_view(*line).substr(6));
    ASSERT_TRUE(handOff) << *line;

    auto facts = readExceptionFacts(process.get(), *handOff);
    ASSERT_TRUE(facts) << facts.error().text;
    EXPECT_EQ(facts->code, "0xC0000005");
    EXPECT_EQ(facts->module, "windows_test_helper.exe");
    EXPECT_TRUE(facts->offset.starts_with("0x")) << facts->offset;
    EXPECT_EQ(facts->address.size(), 18u) << facts->address;

    wintest::TempFolder folder;
    auto dump = folder.path() / "crash.dmp";
    auto written = writeCrashDump(process.get(), *handOff, dump);
    ASSERT_TRUE(written) << written.error().text;
    std::ifstream in(dump, std::ios::binary);
    char signature[4]{};
    in.read(signature, 4);
    EXPECT_EQ(std::string_view(signature, 4), "MDMP");

    // The dying process waits for its watcher's end, not for its own bound.
    EXPECT_FALSE(helper->wait(0ms));
    ASSERT_TRUE(TerminateProcess(process.get(), 0xC0000005));
    EXPECT_EQ(helper->wait(10s), 0xC0000005u);
}

}  // namespace
}  // namespace tolvera::platform
