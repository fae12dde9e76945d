// The Ardenix bridge's CPU work per request, without the service call and the forty file writes:
// parsing a full-size save written like the game's Preload output, the replay guard, and the
// longest answer scripts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ardenix/ardenix_bridge.hpp"

namespace {

using namespace tolvera;

// A save of the largest shape: the name is 100 Hangul syllables, 300 bytes in UTF-8, and each of
// the thirty codes is 127 characters long.
std::string preloadSave() {
    std::string s = "function PreloadFiles takes nothing returns nothing\n\r\n\tcall PreloadStart()\r\n";
    // The line breaks inside the quotes put each payload on a line of its own, apart from the call
    // around it.
    auto add = [&](const std::string& line) { s += "\tcall Preload( \"\n" + line + "\n\" )\r\n"; };
    std::string name;
    for (int i = 0; i < 100; ++i) name += "가";
    add("//TAC1|123456789|S|3|45|" + name);
    // The letter wraps after Z, so codes 26 to 29 repeat codes 0 to 3.
    for (int i = 0; i < 30; ++i) add("//CODE|" + std::string(127, static_cast<char>('A' + i % 26)));
    s += "\tcall PreloadEnd( 0.0 )\r\n\nendfunction\n\n\r\n";
    return s;
}

void BM_ParseFullSave(benchmark::State& state) {
    const std::string file = preloadSave();
    for (auto _ : state) benchmark::DoNotOptimize(parseArdenixRequest(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseFullSave);

// Only the number changes between calls. The other fields come from one parsed save, so each call
// carries full-size codes.
void BM_GuardAcceptNewNumbers(benchmark::State& state) {
    auto req = *parseArdenixRequest(preloadSave());
    ardenixSeen guard;
    int n = 0;
    for (auto _ : state) {
        // A full guard is swapped for an empty one off the clock. Restarting n is fine because the
        // new guard has seen no numbers, and the timing covers every fill level below the limit.
        if (guard.size() == kArdenixSeenLimit) {
            state.PauseTiming();
            guard = ardenixSeen{};
            n = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(guard.accept(std::to_string(100000000 + n++), req.op, req.playerName, req.slot,
                                              req.level, req.codes));
    }
}
BENCHMARK(BM_GuardAcceptNewNumbers);

void BM_ScriptLoadOfThirtyCodes(benchmark::State& state) {
    ardenixRequest req{"123456789", "L", "Hero", 3, 0, {}};
    ardenixResponse answer;
    answer.Version = 5;
    answer.Name = "Hero";
    // Thirty codes of 127 characters put 3,810 characters of code into the script.
    answer.Codes.assign(30, std::string(127, 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(ardenixScript("", req, answer));
}
BENCHMARK(BM_ScriptLoadOfThirtyCodes);

void BM_ScriptListingOfTenSlots(benchmark::State& state) {
    ardenixRequest req{"123456789", "R", "Hero", 1, 0, {}};
    ardenixResponse answer;
    for (int s = 1; s <= 10; ++s) answer.Slots.push_back({.Hero = 678, .UpdatedAt = 1700000000, .Slot = s, .Version = 12, .Level = 45});
    for (auto _ : state) benchmark::DoNotOptimize(ardenixScript("", req, answer));
}
BENCHMARK(BM_ScriptListingOfTenSlots);

}  // namespace
