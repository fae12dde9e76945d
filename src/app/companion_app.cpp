#include "app/companion_app.hpp"

namespace tolvera {

std::shared_ptr<CompanionApp> newCompanionApp() { return std::make_shared<CompanionApp>(newCompanion()); }

}  // namespace tolvera
