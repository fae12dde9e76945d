#include "base/crypto.hpp"

#include <gcrypt.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tolvera {

namespace {
// The library's notes (such as its Windows random gatherer's remark on disk statistics) are no
// concern of the user's; warnings and worse still reach the standard error stream.
void gcryptLog(void*, int level, const char* format, va_list args) {
    if (level < GCRY_LOG_WARN || level == GCRY_LOG_DEBUG) return;
    std::vfprintf(stderr, format, args);
}
}  // namespace

// libgcrypt wants one set-up before any other call. If something else in the process (a system
// library) already finished it, it is left as it is.
void ensureCryptoLibrary() {
    static const bool ready = [] {
        // The library must be at least as new as the header the program was built with.
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        gcry_set_log_handler(gcryptLog, nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            // The program holds no private keys, so it needs no locked memory (and gets none
            // without privileges); the development signing tool does without it too. Since
            // version 1.6 the library does its own locking for threads.
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    if (!ready) {
        // Only a broken installation gets here: the program cannot hash or verify at all.
        std::fputs("libgcrypt is older than the version this program was built with\n", stderr);
        std::abort();
    }
}

Result<Bytes> randomBytes(std::size_t n) {
    ensureCryptoLibrary();
    Bytes out(n);
    // Failures of the random source are fatal inside libgcrypt itself.
    if (n > 0) gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
    return out;
}

struct Sha256::Impl {
    gcry_md_hd_t hd = nullptr;
    ~Impl() { gcry_md_close(hd); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    ensureCryptoLibrary();
    if (gcry_md_open(&impl_->hd, GCRY_MD_SHA256, 0) != 0) {
        std::fputs("SHA-256 unavailable\n", stderr);
        std::abort();
    }
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) { gcry_md_write(impl_->hd, data, n); }

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    const unsigned char* out = gcry_md_read(impl_->hd, GCRY_MD_SHA256);
    std::copy(out, out + d.size(), d.begin());
    gcry_md_reset(impl_->hd);
    return d;
}

Sha256Digest sha256(std::string_view data) {
    ensureCryptoLibrary();
    Sha256Digest d{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
    return d;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64With(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<Bytes> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) { return base64With(bytes, kB64, true); }
std::string base64UrlEncode(std::span<const std::uint8_t> bytes) { return base64With(bytes, kB64Url, false); }

std::optional<Bytes> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t fill = 0;
    if (!text.empty() && text.back() == '=') fill = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            if (last && k >= 4 - fill) {
                d = 0;  // fill position, already checked to be '='
            } else {
                d = b64Value(c);
                if (d < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (last && fill == 2) {
            if (v & 0xffff) return std::nullopt;  // bits beyond the data must be zero
            break;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (last && fill == 1) {
            if (v & 0xff) return std::nullopt;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

namespace {

struct Sexp {
    gcry_sexp_t s = nullptr;
    ~Sexp() { gcry_sexp_release(s); }
};

// The group order L, little-endian as Ed25519 encodes scalars.
constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool scalarBelowOrder(std::span<const std::uint8_t> s) {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
    }
    return false;
}

}  // namespace

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    if (publicKey.size() != 32 || signature.size() != 64 || message.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // A signature whose scalar is not reduced is invalid (it would make signatures malleable).
    if (!scalarBelowOrder(signature.subspan(32))) return false;
    ensureCryptoLibrary();
    Sexp key, sig, data;
    if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        publicKey.data()) != 0 ||
        gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0 ||
        gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0)
        return false;
    return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace tolvera
