#include "map_verify.hpp"

#include <fstream>

#include "companion.hpp"
#include "crypto.hpp"

namespace tolvera {

// Interim map hash until the map verification unit lands: the bytes of the file, hashed. The
// path, size and change checks belong to that unit.
Result<std::string> hashMap(std::string_view path) {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return fail("cannot open map file");
    Sha256 h;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        h.update(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("cannot read map file");
    auto digest = h.finish();
    return hexLower(digest);
}

Status Companion::verifyMap(const std::string&) { return fail("not built yet"); }

void Companion::mapFailure(const std::string& text) {
    std::lock_guard lock(mu);
    state.MapStatus = text;
    state.Release.reset();
    state.Slots.clear();
    state.SlotCount = 0;
}

}  // namespace tolvera
