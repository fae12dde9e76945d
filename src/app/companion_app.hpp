#pragma once

#include <memory>

#include "app/supervision.hpp"
#include "core/companion.hpp"
#include "service/login.hpp"

namespace tolvera {

// The companion with the subsystems that keep state of their own beside it: what start-up, the
// page binding and the shells hold. The other operations are functions of their rooms that take
// the companion (LoadSlots, CheckUpdates, verifyMap, ensureBridgeSession).
class CompanionApp {
public:
    explicit CompanionApp(std::shared_ptr<Companion> c) : companion(std::move(c)) {}

    // Declared first, so it outlives the subsystems that hold it.
    const std::shared_ptr<Companion> companion;
    SignIn signIn{*companion};
    Supervision supervision{*companion};
};

// A companion as newCompanion() makes it, with its subsystems.
std::shared_ptr<CompanionApp> newCompanionApp();

}  // namespace tolvera
