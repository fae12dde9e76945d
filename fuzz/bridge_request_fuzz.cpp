// Feeds arbitrary bytes to the request-line parser and, as the content of a request file, to the
// claim. Any crash, sanitizer report or broken invariant (abort) is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "bridge/file_bridge_request.hpp"

namespace fs = std::filesystem;
using namespace tolvera;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("tolvera-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return d;
    }();
    return dir;
}

void parse(std::string_view bytes) {
    auto r = parseBridgeRequest(bytes);
    if (bytes.empty() || bytes.size() > 4096) {
        check(!r && r.error().text == "invalid request size", "size limits");
        return;
    }
    if (!r) {
        check(r.error().text == "invalid request", "error text");
        return;
    }
    // What the line holds is the grammar's to say (file_bridge_request.hpp, held to its expression
    // by patterns_fuzz); here, that the parse carries it over whole.
    auto line = soleBridgeRequestLine(bytes);
    check(line.has_value(), "a parsed request has its line");
    check(r->id == line->id && r->op == line->op, "id and operation as written");
    check(line->slot.empty() ? r->slot == 0 : std::to_string(r->slot) == line->slot, "slot as written");
    // Every line the bridge can form from a parsed request stays within the script alphabet.
    check(bridgeResponse("OK|" + r->id + "|" + r->op + "|2147483647").has_value(), "status line alphabet");
}

void claim(std::string_view bytes) {
    const fs::path request = folder() / "request.pld";
    std::FILE* f = std::fopen(request.c_str(), "wb");
    check(f != nullptr, "write request");
    if (!bytes.empty()) check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "write request");
    std::fclose(f);

    auto r = claimBridgeRequest(folder());
    if (bytes.size() > kMaxRequestFileBytes) {
        check(!r && r.error().text == "invalid request file", "size limit");
    } else {
        check(r && r->has_value() && **r == bytes, "content returned whole");
    }
    check(!fs::exists(fs::symlink_status(request)), "request.pld gone");
    check(!fs::exists(fs::symlink_status(folder() / "request.processing")), "request.processing gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    parse(bytes);
    claim(bytes);
    return 0;
}
