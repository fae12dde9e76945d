#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvera {

// An error carries the text that may reach the user, the page or the map.
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that has no value on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

}  // namespace tolvera
