// One file bridge request, from "request.pld" appearing to all forty answer copies flushed and in
// place, for PING against the dev service on loopback; the wait for the 250 ms tick is left out.
// The stages are measured alone too, to show what dominates:
//   ./build/bench/benchmarks --benchmark_filter=FileBridge
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/crypto.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge.hpp"
#include "bridge_routes.hpp"
#include "core/companion.hpp"
#include "dev_service.hpp"
#include "service/service_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvera;

constexpr std::size_t kMapBytes = 8 << 20;  // a typical custom map

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string preloadRequest(const std::string& id) {
    return "function PreloadFiles takes nothing returns nothing\n\r\n\tcall PreloadStart()\r\n\tcall Preload( \"\n//TAO3|" + id +
           "|PING\n\" )\r\n\tcall PreloadEnd( 0.0 )\r\n\nendfunction\n\n\r\n";
}

// A signed-in companion with a verified map, the dev service, and a bridge folder on the same
// file system as the tests use.
struct World {
    // Member order matters: bridge is built from *companion, so companion must be declared before
    // it, and is then destroyed after it.
    dev::DevService service;
    fs::path root;
    fs::path folder;
    std::shared_ptr<Companion> companion = newCompanion();
    FileBridge bridge{*companion};

    // Builds the state in order: the service must be running before its origin is read, and the
    // map's hash must exist before it is registered with the service and copied into the
    // companion's state.
    World() {
        std::string tmpl = (fs::temp_directory_path() / "tolvera-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        root = mkdtemp(tmpl.data());
        folder = root / "bridge";
        fs::create_directories(folder);
        if (!service.start()) std::abort();
        setServiceOriginForTesting(service.origin());

        fs::path map = root / "Tolvera.w3x";
        std::string bytes(kMapBytes, 'm');
        put(map, bytes);
        std::string hash = hexLower(sha256(bytes));
        std::string token = service.addAccount(User{"nick", "acct", "Player"});
        dev::addOfficialMapHash(service, hash);
        // Token and state are written under the companion's mutex. The process entry and MapPath
        // name the same file, and MapHash and Release carry the hash registered above.
        std::lock_guard lock(companion->mu);
        companion->token = token;
        companion->state.User = std::make_shared<const User>(User{"nick", "acct", "Player"});
        companion->state.UpdateChecked = true;
        companion->state.Processes = {GameProcess{1, "game.exe", map.string()}};
        companion->state.MapPath = map.string();
        companion->state.MapHash = hash;
        companion->state.Release = std::make_shared<const MapRelease>(MapRelease{hash, "t", "T", "1", 10});
    }
    // The companion stops while the service is still up, and the folder goes last. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~World() {
        companion->stop();
        service.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first use and shared by the benchmarks that call it. They fetch it before their loop,
// so hashing the map and starting the service stay out of the timings.
World& world() {
    static World w;
    return w;
}

// Incremented before use, so the first id is 100000001. Sharing one counter keeps ids distinct
// across benchmarks and repetitions, which all use the same folder.
int counter = 100000000;
std::string nextId() { return std::to_string(++counter); }

// What one tick does with a request, in the loop's order.
void handleOne(World& w) {
    auto claimed = claimBridgeRequest(w.folder);
    // Two checks: the claim itself must succeed, and it must have yielded a request.
    if (!claimed || !*claimed) std::abort();
    auto request = parseBridgeRequest(**claimed);
    if (!request) std::abort();
    std::string line = w.bridge.executeBridgeRequest(request->id, request->op, request->slot);
    // An error answer ends the run, so a quick refusal can't be timed as a served PING.
    if (!line.starts_with("OK|")) std::abort();
    if (!writeBridgeResponses(Context::background(), w.folder, request->id, line)) std::abort();
}

void BM_FileBridgePingEndToEnd(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // Clears the forty copies of the previous repetition off the clock, so each sample starts
        // without them.
        cleanupBridgeFiles(w.folder);
        std::string id = nextId();
        // Written under another name first, so that the timed part begins with a single rename
        // that makes the complete request appear.
        put(w.folder / "request.tmp", preloadRequest(id));
        state.ResumeTiming();
        fs::rename(w.folder / "request.tmp", w.folder / "request.pld");  // the request appears
        handleOne(w);
    }
}

void BM_FileBridgeClaimAndParse(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        // Written straight to its final name, since the claim below runs only after put has closed
        // the file.
        put(w.folder / "request.pld", preloadRequest(nextId()));
        state.ResumeTiming();
        auto claimed = claimBridgeRequest(w.folder);
        benchmark::DoNotOptimize(parseBridgeRequest(**claimed));
    }
}

// Times the request without claiming a file or writing answers. Making the id is inside the timed
// part.
void BM_FileBridgeExecutePing(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.bridge.executeBridgeRequest(nextId(), "PING", 0));
}

void BM_FileBridgeMapHash(benchmark::State& state) {
    // Static, so the buffer is filled once and not again for each repetition. It has the size of
    // the map file.
    static const std::string bytes(kMapBytes, 'm');
    for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
}

void BM_FileBridgeWriteFortyCopies(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        // The fresh id is the one passed for the copies, while the answer line keeps a fixed
        // number, as nothing here reads it back.
        if (!writeBridgeResponses(Context::background(), w.folder, nextId(), "OK|123456789|PING|1700000000")) std::abort();
        state.PauseTiming();
        // Removes the copies off the clock, leaving the folder clear for the next repetition.
        cleanupBridgeFiles(w.folder);
        state.ResumeTiming();
    }
}

// Single samples, repeated, so that the median of the repetitions is the median request.
BENCHMARK(BM_FileBridgePingEndToEnd)->Iterations(1)->Repetitions(21)->UseRealTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly();
// With an odd count the median is a real sample, the 11th of 21 in order. Real time is used
// because waiting on the disk or the service takes no CPU time.
BENCHMARK(BM_FileBridgeClaimAndParse)->Iterations(1)->Repetitions(21)->UseRealTime()->Unit(benchmark::kMicrosecond)->ReportAggregatesOnly();
BENCHMARK(BM_FileBridgeExecutePing)->Iterations(1)->Repetitions(21)->UseRealTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly();
BENCHMARK(BM_FileBridgeMapHash)->Iterations(1)->Repetitions(21)->UseRealTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly();
BENCHMARK(BM_FileBridgeWriteFortyCopies)->Iterations(1)->Repetitions(21)->UseRealTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly();

}  // namespace
