#pragma once

#include <string>
#include <vector>

#include "dev_service.hpp"

namespace tolvera::dev {

// The account that the next approved sign-in signs in (a fixed development account until set).
void setLoginUser(DevService& svc, const User& user);
// The saved games that "/v1/me/games" lists for the account with this account id.
void setSavedGames(DevService& svc, const std::string& accountId, std::vector<SavedGame> games);

}  // namespace tolvera::dev
