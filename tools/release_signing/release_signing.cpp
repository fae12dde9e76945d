#include "release_signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tolvera::release_signing {

struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

Result<SigningKey> SigningKey::generate() {
    auto key = std::make_shared<Key>();
    key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key->pkey) return fail("cannot generate an Ed25519 key");
    return SigningKey(key);
}

Result<SigningKey> SigningKey::fromPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("out of memory");
    auto key = std::make_shared<Key>();
    key->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key->pkey || EVP_PKEY_get_id(key->pkey) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key in PEM form");
    return SigningKey(key);
}

Result<SigningKey> SigningKey::loadPem(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return fromPem(s.str());
}

Result<std::string> SigningKey::privatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return fail("out of memory");
    std::string out;
    if (PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    if (out.empty()) return fail("cannot write the private key");
    return out;
}

Bytes SigningKey::publicKey() const {
    Bytes pub(32);
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, pub.data(), &len) != 1 || len != 32) return {};
    return pub;
}

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) return {};
    return sig;
}

manifest describeRelease(const SigningKey& key, const ReleaseChannel& channel, const std::string& version,
                         const Sha256Digest& digest, std::int64_t size) {
    manifest m;
    m.Version = version;
    m.File = releaseFileName(channel, version);
    m.SHA256 = hexLower(digest);
    m.Size = size;
    m.Signature = base64Encode(key.sign(digest));
    return m;
}

std::string manifestJson(const manifest& m) {
    nlohmann::json j = {
        {"version", m.Version}, {"file", m.File}, {"sha256", m.SHA256}, {"size", m.Size}, {"signature", m.Signature}};
    return j.dump();
}

std::string envelopeJson(const SigningKey& key, std::string_view payload) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    nlohmann::json j = {{"payload", base64Encode(bytes)}, {"signature", base64Encode(key.sign(bytes))}};
    return j.dump();
}

std::string signRelease(const SigningKey& key, const ReleaseChannel& channel, const std::string& version,
                        std::string_view fileContent) {
    auto m = describeRelease(key, channel, version, sha256(fileContent), static_cast<std::int64_t>(fileContent.size()));
    return envelopeJson(key, manifestJson(m));
}

}  // namespace tolvera::release_signing
