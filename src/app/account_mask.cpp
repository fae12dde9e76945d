#include "app/account_mask.hpp"

#include <algorithm>

namespace tolvera {
namespace {

#ifdef _WIN32
constexpr const char* kHomeName = "%USERPROFILE%";
constexpr const char* kAccountName = "%USERNAME%";
#else
constexpr const char* kHomeName = "~";
constexpr const char* kAccountName = "$USER";
#endif
constexpr std::size_t kShortName = 3;

#ifdef _WIN32
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
#endif

bool sameChar(char a, char b) {
#ifdef _WIN32
    return foldAscii(a) == foldAscii(b);
#else
    return a == b;
#endif
}

bool sameAt(const std::string& text, std::size_t at, const std::string& what) {
    if (text.size() - at < what.size()) return false;
    for (std::size_t k = 0; k < what.size(); ++k) {
        if (!sameChar(text[at + k], what[k])) return false;
    }
    return true;
}

// Whether the character at `at` ends a folder name (the text's end does too).
bool boundary(const std::string& text, std::size_t at) {
    if (at >= text.size()) return true;
    char c = text[at];
    return c == '/' || c == '\\' || c == '"' || c == ' ' || c == ':' || c == ',' || c == '(' || c == ')';
}

}  // namespace

AccountMask::AccountMask(std::vector<std::string> names, std::string_view home) : names_(std::move(names)) {
    // The longest first, so that "ann" does not cut "annmarie" in two.
    std::sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // The home folder is matched masked: the text it is looked for in has had its names masked.
    if (!home.empty()) home_ = maskNames(std::string(home));
    while (home_.size() > 1 && (home_.back() == '/' || home_.back() == '\\')) home_.pop_back();
}

std::string AccountMask::maskNames(const std::string& text) const {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto n = nameAt(text, i)) {
            out += kAccountName;
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::size_t AccountMask::nameAt(const std::string& text, std::size_t at) const {
    for (const auto& name : names_) {
        if (name.empty() || !sameAt(text, at, name)) continue;
        if (name.size() < kShortName && !((at == 0 || boundary(text, at - 1)) && boundary(text, at + name.size())))
            continue;
        return name.size();
    }
    return 0;
}

std::string AccountMask::maskHome(const std::string& text) const {
    if (home_.empty()) return text;
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (homeAt(text, i)) {
            out += kHomeName;
            i += home_.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The home folder's text at `at`, followed by a separator or the end (not "/home/ann2" for "/home/ann").
bool AccountMask::homeAt(const std::string& text, std::size_t at) const {
    if (!sameAt(text, at, home_)) return false;
    std::size_t end = at + home_.size();
    return end == text.size() || text[end] == '/' || text[end] == '\\' || text[end] == '"' || text[end] == ' ';
}

}  // namespace tolvera
