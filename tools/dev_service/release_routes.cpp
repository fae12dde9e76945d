#include "dev_service.hpp"

namespace tolvera::dev {

void registerReleaseRoutes(DevService& svc) { (void)svc; }

}  // namespace tolvera::dev
