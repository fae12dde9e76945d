#include "companion.hpp"

namespace tolvera {

Status Companion::Login() { return fail("not built yet"); }
void Companion::CancelLogin() {}
void Companion::Logout() {}

}  // namespace tolvera
