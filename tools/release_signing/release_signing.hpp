#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "update/release.hpp"

// Making releases: the signing half of what the program verifies. Used by the release tool and
// the dev service; the program itself only ever holds the public key.
namespace tolvera::release_signing {

class SigningKey {
public:
    static Result<SigningKey> generate();
    static Result<SigningKey> fromPem(std::string_view pem);
    static Result<SigningKey> loadPem(const std::filesystem::path& file);

    Result<std::string> privatePem() const;
    Bytes publicKey() const;
    // Pure Ed25519 signature (64 bytes) of `message`.
    Bytes sign(std::span<const std::uint8_t> message) const;
    Bytes sign(std::string_view message) const {
        return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    }

private:
    struct Key;
    static Result<SigningKey> fromSeed(Bytes seed);
    explicit SigningKey(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

// The manifest's fields for a release file with this digest and size.
manifest describeRelease(const SigningKey& key, const ReleaseChannel& channel, const std::string& version,
                         const Sha256Digest& digest, std::int64_t size);
// The manifest as the JSON text that the envelope carries.
std::string manifestJson(const manifest& m);
// {"payload": base64(payload), "signature": base64(signature of payload)}.
std::string envelopeJson(const SigningKey& key, std::string_view payload);

}  // namespace tolvera::release_signing
