#include "map_probe.hpp"

namespace tolvera {

std::optional<int> handleMapProbeMode(int, char**) { return std::nullopt; }
Result<std::vector<std::string>> probeGameMaps(const ContextPtr&, std::uint32_t) { return fail("not built yet"); }
bool isMapFilePath(std::string_view) { return false; }

}  // namespace tolvera
