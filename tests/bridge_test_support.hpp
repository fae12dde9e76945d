#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvera::test {

// Points $HOME somewhere else (or unsets it) for the life of the object. Set before any task
// that reads it starts, restored after they have ended.
class HomeOverride {
public:
    explicit HomeOverride(const std::filesystem::path& home) : HomeOverride(std::optional<std::string>(home.string())) {}
    explicit HomeOverride(std::optional<std::string> value) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~HomeOverride() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace tolvera::test
