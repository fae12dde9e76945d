#pragma once

#include <memory>
#include <string>

#include "core/companion.hpp"
#include "dev_service.hpp"

namespace tolvera::test {

// A companion signed in to `svc` with the update gate open, as after a sign-in and an update check
// that found nothing newer. Returns the account's token.
inline std::string signIn(Companion& c, dev::DevService& svc, const std::string& nickname = "tester") {
    User user{nickname, "acct-" + nickname, nickname + " display"};
    std::string token = svc.addAccount(user);
    std::lock_guard lock(c.mu);
    c.token = token;
    c.state.User = std::make_shared<const User>(user);
    c.state.UpdateChecked = true;
    c.state.UpdatePending = false;
    return token;
}

}  // namespace tolvera::test
