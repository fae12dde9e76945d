#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvera {

// What keeps the account out of the report: paths under the home folder are written from "~"
// ("%USERPROFILE%" on Windows) on, and the account's names wherever else they stand as "$USER"
// ("%USERNAME%"): Documents redirected to \\server\users\<name>, moved to D:\<name>\문서, or a
// link's target. Windows names ignore case; a name shorter than three characters is masked only
// as a whole folder name, since anywhere it would eat the report.
class AccountMask {
public:
    // `home`: the home folder's text, empty when unknown.
    AccountMask(std::vector<std::string> names, std::string_view home);

    std::string operator()(const std::string& text) const { return maskHome(maskNames(text)); }

private:
    std::string maskNames(const std::string& text) const;
    std::size_t nameAt(const std::string& text, std::size_t at) const;
    std::string maskHome(const std::string& text) const;
    bool homeAt(const std::string& text, std::size_t at) const;

    std::vector<std::string> names_;  // the longest first
    std::string home_;                // its names masked, without a trailing separator
};

}  // namespace tolvera
