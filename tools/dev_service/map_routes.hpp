#pragma once

#include <vector>

#include "dev_service.hpp"

namespace tolvera::dev {

// The official map releases that GET /v1/maps lists, in this order.
void setMapReleases(DevService& svc, std::vector<MapRelease> releases);

}  // namespace tolvera::dev
