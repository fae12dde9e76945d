// Resident memory while the updater downloads, verifies and stages a release of the largest
// allowed size (256 MiB). The release is streamed from a file by the in-process dev service, so
// the figure covers both ends of the transfer.
//
//   ./build/bench/benchmarks --benchmark_filter=ReleaseDownload
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/settings.hpp"
#include "dev_service.hpp"
#include "release_routes.hpp"
#include "service/service_client.hpp"
#include "update/release.hpp"
#include "updater/shell_updater.hpp"

namespace {

using namespace tolvera;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Starts a new peak (VmHWM) at the current resident size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ReleaseDownloadMemory(benchmark::State& state) {
    const std::int64_t size = kMaxReleaseBytes;
    char tmpl[] = "/tmp/tolvera-bench-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    auto release = dir / "release";
    auto exe = dir / "companion";
    {
        // Random-looking bytes, so no layer below can shortcut the content.
        std::ofstream out(release, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&block[i], &x, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::ofstream(exe) << "#!/bin/sh\n";
        ::chmod(exe.c_str(), 0755);
    }

    dev::DevService svc;
    if (!svc.start()) {
        state.SkipWithError("dev service did not start");
        return;
    }
    setServiceOriginForTesting(svc.origin());
    if (!svc.feature<dev::ReleaseCatalog>().publishFile(kLinuxChannel, "9.0.0", release)) {
        state.SkipWithError("cannot publish");
        return;
    }

    ShellUpdater updater;
    UpdaterOptions o;
    o.currentVersion = settings::kVersion;
    o.providers = {std::make_shared<releaseProvider>(buildTrustKey(), UpdateProgress{})};
    o.publicKey = buildTrustKey();
    o.executable = exe;
    o.quit = [] {};
    if (!updater.Init(std::move(o))) {
        state.SkipWithError("updater init failed");
        return;
    }
    auto ctx = Context::background();

    long baseline = 0, peak = 0;
    for (auto _ : state) {
        auto found = updater.Check(ctx);
        if (!found || !*found) {
            state.SkipWithError("no release found");
            break;
        }
        baseline = statusKiB("VmRSS:");
        resetPeak();
        auto done = updater.DownloadAndInstall(ctx);
        peak = statusKiB("VmHWM:");
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            break;
        }
        std::filesystem::remove(updater.stagedPath());
    }
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - baseline) / 1024.0;
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.SetBytesProcessed(state.iterations() * size);
    std::printf("release download of %lld bytes: resident memory grew by %.2f MiB (limit 16 MiB)\n",
                static_cast<long long>(size), static_cast<double>(peak - baseline) / 1024.0);
    svc.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReleaseDownloadMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
