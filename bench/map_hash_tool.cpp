// hashMap on one file, timed, for the measuring script bench/map_hash_wine.sh, which runs this
// tool's Windows build under Wine beside `openssl dgst -sha256` and this tool's Linux build on the
// same file in one run. Prints one line: the digest and the seconds of each run.
//
//   map_hash_tool FILE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "detect/map_verify.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: map_hash_tool FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc == 3 ? std::atoi(argv[2]) : 1;
    std::string digest;
    std::string times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto hash = tolvera::hashMap(tolvera::Context::background(), argv[1]);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!hash) {
            std::fprintf(stderr, "%s\n", hash.error().text.c_str());
            return 1;
        }
        digest = *hash;
        times += " " + std::to_string(took.count());
    }
    std::printf("%s%s\n", digest.c_str(), times.c_str());
    return 0;
}
