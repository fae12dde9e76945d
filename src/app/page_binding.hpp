#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvera {

class CompanionApp;

inline constexpr const char* kUnknownOperation = "unknown operation";

// Calls the operation that the page names (`Snapshot`, `Login`, `CancelLogin`, `Logout`,
// `LoadSlots`, `CheckUpdates`) on the companion or its subsystems and returns its result as JSON
// text: the state record for `Snapshot`, null for the others. An operation's error comes back with
// its own text. Blocks for as long as the operation runs, so the shell calls it off the UI thread.
Result<std::string> callPageOperation(CompanionApp& app, std::string_view name);

}  // namespace tolvera
