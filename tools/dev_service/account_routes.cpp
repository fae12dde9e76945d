#include "dev_service.hpp"

namespace tolvera::dev {

void registerAccountRoutes(DevService& svc) { (void)svc; }

}  // namespace tolvera::dev
