#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tolvera {

// SHA-256 in lower-case hex of an absolute .w3x/.w3m file of 1 byte to 512 MiB, failing when the
// file changes while it is read. Takes no lock and changes no state.
Result<std::string> hashMap(std::string_view path);

}  // namespace tolvera
