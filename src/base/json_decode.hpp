#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tolvera {

// Field readers for lenient decoding: a missing or null key keeps the zero value; a present
// value of another JSON type is a decoding error (thrown as nlohmann's type_error and turned into
// an error value by decodeJson).
namespace json_field {

inline const nlohmann::json* find(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

inline void read(const nlohmann::json& j, const char* key, std::string& out) {
    if (auto* v = find(j, key)) {
        if (!v->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be text", v);
        out = v->get<std::string>();
    }
}

inline void read(const nlohmann::json& j, const char* key, bool& out) {
    if (auto* v = find(j, key)) {
        if (!v->is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be true or false", v);
        out = v->get<bool>();
    }
}

// Integers must be whole JSON numbers that fit in 64 bits; 1.5 or 1e30 is a decoding error.
inline void read(const nlohmann::json& j, const char* key, std::int64_t& out) {
    if (auto* v = find(j, key)) {
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw nlohmann::json::type_error::create(302, std::string(key) + " out of range", v);
            out = static_cast<std::int64_t>(u);
        } else if (v->is_number_integer()) {
            out = v->get<std::int64_t>();
        } else if (v->is_number_float()) {
            double d = v->get<double>();
            // Whole numbers written with a fraction or exponent (3.0, 1e3) are still integers.
            if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != static_cast<double>(static_cast<std::int64_t>(d)))
                throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", v);
            out = static_cast<std::int64_t>(d);
        } else {
            throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", v);
        }
    }
}

template <class T>
void read(const nlohmann::json& j, const char* key, std::vector<T>& out) {
    if (auto* v = find(j, key)) {
        if (!v->is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a list", v);
        std::vector<T> items;
        items.reserve(v->size());
        for (const auto& item : *v) {
            T t{};
            if (!item.is_null()) from_json(item, t);
            items.push_back(std::move(t));
        }
        out = std::move(items);
    }
}

}  // namespace json_field

// Parses `text` as JSON and decodes it into a fresh T. Any failure (syntax, wrong type, empty
// text) becomes `errorText`; nothing is thrown.
template <class T>
Result<T> decodeJson(std::string_view text, const std::string& errorText) {
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end());
        T value{};
        if (!j.is_null()) j.get_to(value);  // a JSON null decodes to the zero value
        return value;
    } catch (const std::exception&) {
        return fail(errorText);
    }
}

}  // namespace tolvera
