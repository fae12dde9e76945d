#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvera {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Sets up the crypto library (libgcrypt) once per process. Every function here does so itself;
// code that calls the library directly calls this first.
void ensureCryptoLibrary();

// Bytes from the crypto library's random generator, seeded from the operating system's source.
Result<Bytes> randomBytes(std::size_t n);

// Streaming SHA-256 (libgcrypt's, with the processor's vector or SHA instructions where present).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view data);

std::string hexLower(std::span<const std::uint8_t> bytes);
inline std::string hexLower(std::string_view s) {
    return hexLower(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Upper- or lower-case hex of even length; std::nullopt otherwise.
std::optional<Bytes> hexDecode(std::string_view hex);

// Standard base64 with "=" fill.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict standard base64: length a multiple of four, only the standard alphabet, "=" fill only
// at the end and only as much as needed, no whitespace, and unused trailing bits zero.
std::optional<Bytes> base64DecodeStrict(std::string_view text);
// URL-safe base64 without fill (RFC 4648 section 5).
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);

// Pure Ed25519 (RFC 8032) verification of `message` under a 32-byte public key.
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

}  // namespace tolvera
