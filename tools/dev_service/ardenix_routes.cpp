#include "dev_service.hpp"

namespace tolvera::dev {

void registerArdenixRoutes(DevService& svc) { (void)svc; }

}  // namespace tolvera::dev
