#pragma once

// Where the page lives inside the web view: a fixed https origin under the reserved .invalid
// domain, which no name server answers, so only the program's own files can ever appear there.

#include <optional>
#include <string>
#include <string_view>

#include "app/page_rules.hpp"

namespace tolvera::win32shell {

inline constexpr std::string_view kPageOrigin = "https://app.tolvera.invalid";

// The path (with query) of an address on the page origin, or nothing for any other address.
inline std::optional<std::string> pagePathOf(std::string_view uri) { return pagePathOn(kPageOrigin, uri); }

}  // namespace tolvera::win32shell
