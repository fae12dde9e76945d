#pragma once

#include "base/error.hpp"

namespace tolvera {

class Companion;

// Lists the signed-in account's saved slots per game into the companion's state. One at a time,
// with map verification (`actions`); fails with kBusy while another runs.
Status LoadSlots(Companion& companion);

}  // namespace tolvera
