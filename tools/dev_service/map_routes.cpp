#include "dev_service.hpp"

namespace tolvera::dev {

void registerMapRoutes(DevService& svc) { (void)svc; }

}  // namespace tolvera::dev
