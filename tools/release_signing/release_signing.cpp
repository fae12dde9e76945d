#include "release_signing.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tolvera::release_signing {
namespace {

// An Ed25519 private key in PKCS #8 (RFC 8410) is this DER prefix followed by the 32-byte seed.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

struct Sexp {
    gcry_sexp_t s = nullptr;
    ~Sexp() { gcry_sexp_release(s); }
};

// The public key (the encoded point) that belongs to a seed.
std::optional<Bytes> publicKeyOf(const Bytes& seed) {
    Sexp key;
    if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                        static_cast<int>(seed.size()), seed.data()) != 0)
        return std::nullopt;
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, key.s, nullptr) != 0) return std::nullopt;
    std::optional<Bytes> out;
    if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
        unsigned int bits = 0;
        auto* p = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
        if (p && bits == 256) out = Bytes(p, p + 32);
        gcry_mpi_release(q);
    }
    gcry_ctx_release(ctx);
    return out;
}

}  // namespace

struct SigningKey::Key {
    Bytes seed;    // 32 bytes
    Bytes public_;  // 32 bytes
    ~Key() { std::fill(seed.begin(), seed.end(), std::uint8_t{0}); }
};

Result<SigningKey> SigningKey::fromSeed(Bytes seed) {
    auto pub = publicKeyOf(seed);
    if (!pub) return fail("cannot derive the Ed25519 public key");
    auto key = std::make_shared<Key>();
    key->seed = std::move(seed);
    key->public_ = std::move(*pub);
    return SigningKey(std::move(key));
}

Result<SigningKey> SigningKey::generate() {
    ensureCryptoLibrary();
    Bytes seed(32);
    gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
    return fromSeed(std::move(seed));
}

Result<SigningKey> SigningKey::fromPem(std::string_view pem) {
    ensureCryptoLibrary();
    const auto bad = [] { return fail("not an Ed25519 private key in PEM form"); };
    std::size_t begin = pem.find(kPemBegin), end = pem.find(kPemEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return bad();
    std::string body;
    for (char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size()))
        if (c != '\n' && c != '\r') body += c;
    auto der = base64DecodeStrict(body);
    if (!der || der->size() != sizeof kPkcs8Prefix + 32 || !std::equal(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der->begin()))
        return bad();
    Bytes seed(der->begin() + sizeof kPkcs8Prefix, der->end());
    std::fill(der->begin(), der->end(), std::uint8_t{0});
    return fromSeed(std::move(seed));
}

Result<SigningKey> SigningKey::loadPem(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return fromPem(s.str());
}

Result<std::string> SigningKey::privatePem() const {
    Bytes der(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix));
    der.insert(der.end(), key_->seed.begin(), key_->seed.end());
    std::string out(kPemBegin);
    out += "\n" + base64Encode(der) + "\n";
    out += kPemEnd;
    out += "\n";
    std::fill(der.begin(), der.end(), std::uint8_t{0});
    return out;
}

Bytes SigningKey::publicKey() const { return key_->public_; }

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
    Sexp key, data, sig;
    if (message.size() > static_cast<std::size_t>(INT_MAX) ||
        gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                        key_->public_.data(), 32, key_->seed.data()) != 0 ||
        gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0 ||
        gcry_pk_sign(&sig.s, data.s, key.s) != 0)
        return {};
    Bytes out;
    for (const char* part : {"r", "s"}) {
        Sexp token;
        token.s = gcry_sexp_find_token(sig.s, part, 0);
        std::size_t n = 0;
        const char* bytes = token.s ? gcry_sexp_nth_data(token.s, 1, &n) : nullptr;
        if (!bytes || n != 32) return {};
        out.insert(out.end(), bytes, bytes + n);
    }
    return out;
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

}  // namespace tolvera::release_signing
