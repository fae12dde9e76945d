// hashMap against `openssl dgst -sha256` on the same 512 MiB file, in one run, the CPU cost of
// one supervision poll with no game running, and of finding a game and the map it holds open.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/supervision.hpp"
#include "base/crypto.hpp"
#include "core/companion.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "detect/map_verify.hpp"
#include "dev_service.hpp"
#include "platform/child_process.hpp"
#include "service/service_client.hpp"

namespace {

using namespace tolvera;
namespace fs = std::filesystem;

// A 512 MiB map of random-looking bytes, written once per run and removed at exit.
const fs::path& bigMap() {
    static const fs::path path = [] {
        auto p = fs::temp_directory_path() / ("tolvera-bench-" + std::to_string(::getpid()) + ".w3x");
        auto block = randomBytes(1u << 20);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        for (std::uint64_t written = 0; written < kMaxMapBytes; written += block->size())
            out.write(reinterpret_cast<const char*>(block->data()), static_cast<std::streamsize>(block->size()));
        out.close();
        std::atexit([] {
            std::error_code ec;
            fs::remove(fs::temp_directory_path() / ("tolvera-bench-" + std::to_string(::getpid()) + ".w3x"), ec);
        });
        return p;
    }();
    return path;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration hashes the file with both; the iteration's time is hashMap's, and the counters
// give both throughputs and their ratio (openssl time / hashMap time, so 1.0 means as fast).
void BM_HashMapVsOpenssl(benchmark::State& state) {
    const std::string path = bigMap().string();
    // Warm the page cache so that both read from memory.
    (void)hashMap(Context::background(), path);
    double ours = 0, theirs = 0;
    bool opensslFirst = true;
    for (auto _ : state) {
        // Alternate who goes first, so neither always meets a cooler cache or a busier machine.
        Result<std::string> out, hash;
        std::chrono::steady_clock::duration tOpenssl{}, tOurs{};
        auto runOpenssl = [&] {
            auto t = std::chrono::steady_clock::now();
            out = runChecked(Context::background(), "/usr/bin/openssl", {"dgst", "-sha256", "-r", path});
            tOpenssl = std::chrono::steady_clock::now() - t;
        };
        auto runOurs = [&] {
            auto t = std::chrono::steady_clock::now();
            hash = hashMap(Context::background(), path);
            tOurs = std::chrono::steady_clock::now() - t;
        };
        if (opensslFirst) {
            runOpenssl();
            runOurs();
        } else {
            runOurs();
            runOpenssl();
        }
        opensslFirst = !opensslFirst;
        if (!out || !hash || out->substr(0, 64) != *hash) {
            state.SkipWithError("digests differ or a run failed");
            return;
        }
        theirs += seconds(tOpenssl);
        ours += seconds(tOurs);
        state.SetIterationTime(seconds(tOurs));
    }
    const double gib = static_cast<double>(kMaxMapBytes) * static_cast<double>(state.iterations()) / (1u << 30);
    state.counters["hashMap_GiBps"] = gib / ours;
    state.counters["openssl_GiBps"] = gib / theirs;
    state.counters["ratio"] = theirs / ours;
    state.SetBytesProcessed(static_cast<std::int64_t>(kMaxMapBytes) * state.iterations());
}
BENCHMARK(BM_HashMapVsOpenssl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A poll while signed out: the process listing only (no game, so no probe).
void BM_PollNoGameSignedOut(benchmark::State& state) {
    auto c = newCompanion();
    Supervision loop(*c);
    for (auto _ : state) loop.poll();
    c->stop();
}
BENCHMARK(BM_PollNoGameSignedOut)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A poll while signed in: the listing, the waiting map state and the account check against the dev
// service in this process (whose CPU time is counted too).
void BM_PollNoGameSignedIn(benchmark::State& state) {
    dev::DevService svc;
    if (!svc.start()) {
        state.SkipWithError("dev service did not start");
        return;
    }
    setServiceOriginForTesting(svc.origin());
    User user{"bench", "acct-bench", "Bench"};
    svc.script("GET", "/v1/me", {.status = 200, .body = nlohmann::json(user).dump()});
    auto c = newCompanion();
    {
        std::lock_guard lock(c->mu);
        c->token = svc.addAccount(user);
        c->state.User = std::make_shared<const User>(user);
        c->state.UpdateChecked = true;
    }
    Supervision loop(*c);
    for (auto _ : state) loop.poll();
    c->stop();
    svc.stop();
}
BENCHMARK(BM_PollNoGameSignedIn)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The map look-up of one game at a poll, on a process shaped like a game under Wine: this one,
// holding a map and a few hundred other descriptors (files, pipes, sockets) open.
void BM_OpenMapFilesOfOneGame(benchmark::State& state) {
    auto map = fs::temp_directory_path() / ("tolvera-bench-open-" + std::to_string(::getpid()) + ".w3x");
    std::ofstream(map) << "map";
    std::vector<int> held;
    held.push_back(::open(map.c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 100; ++i) held.push_back(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 50; ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) held.insert(held.end(), {fds[0], fds[1]});
    }
    for (int i = 0; i < 50; ++i) held.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (auto _ : state) {
        auto maps = openMapFiles(static_cast<std::uint32_t>(::getpid()));
        if (!maps || maps->size() != 1) state.SkipWithError("the map was not found");
    }
    state.counters["descriptors"] = static_cast<double>(held.size() + 3);
    for (int fd : held) ::close(fd);
    fs::remove(map);
}
BENCHMARK(BM_OpenMapFilesOfOneGame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The game listing of a poll: every process of the machine looked at once.
void BM_ListGameProcesses(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(listGameProcesses());
}
BENCHMARK(BM_ListGameProcesses)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
