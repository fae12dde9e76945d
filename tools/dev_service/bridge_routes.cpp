#include "dev_service.hpp"

namespace tolvera::dev {

void registerBridgeRoutes(DevService& svc) { (void)svc; }

}  // namespace tolvera::dev
