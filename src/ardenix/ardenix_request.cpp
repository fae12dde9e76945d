#include <cstdio>
#include <string>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix/ardenix_grammar.hpp"
#include "ardenix/ardenix_operations.hpp"
#include "base/settings.hpp"

namespace tolvera {
namespace {

consteval bool alphabetIsSafe(std::string_view a) {
    if (a.size() != 90) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
        for (std::size_t k = 0; k < i; ++k)
            if (a[k] == c) return false;
    }
    return true;
}
static_assert(alphabetIsSafe(settings::kCodeAlphabet), "the code alphabet must be 90 distinct printable ASCII characters");

const std::array<bool, 256>& alphabetTable() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (const char* p = settings::kCodeAlphabet; *p; ++p) t[static_cast<unsigned char>(*p)] = true;
        return t;
    }();
    return table;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF. The
// pattern's classes let encoded surrogates through, and such a name could not be sent as JSON.
bool wellFormedUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

std::int64_t decimal(std::string_view digits) {
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

Result<ardenixRequest> parseArdenixRequest(std::string_view bytes) {
    if (bytes.size() > kArdenixRequestLimit) return fail(kArdenixTooLarge);

    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text.push_back(bytes[i]);
    }

    ardenixRequest req;
    int headers = 0;
    bool anyCode = false;
    std::string_view rest = text;
    while (true) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (line.starts_with(kArdenixHeaderTag)) {
            // A line with the tag that the grammar refuses is no header to skip: the file fails.
            auto header = matchArdenixHeader(line);
            if (!header || !wellFormedUtf8(header->name)) return fail(kArdenixInvalidHeader);
            req.nonce = std::string(header->nonce);
            req.op = std::string(header->op);
            req.slot = decimal(header->slot);
            req.level = decimal(header->level);
            req.playerName = std::string(header->name);
            ++headers;
        } else if (line.starts_with(kArdenixCodeTag)) {
            req.codes.emplace_back(line.substr(kArdenixCodeTag.size()));
            anyCode = true;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }

    if (headers != 1 || req.slot < 1 || req.slot > 10) return fail(kArdenixInvalidRequest);
    if (ardenixOperation(req.op)->carriesCodes) {
        if (req.level < 1 || req.level > 10'000 || !validArdenixCodes(req.codes)) return fail(kArdenixInvalidRequest);
    } else if (anyCode) {
        return fail(kArdenixInvalidRequest);
    }
    return req;
}

bool validArdenixCodes(const std::vector<std::string>& codes) {
    if (codes.empty() || codes.size() > kArdenixMaxCodes) return false;
    const auto& table = alphabetTable();
    for (const auto& code : codes) {
        if (code.empty() || code.size() > kArdenixMaxCodeBytes) return false;
        for (char c : code)
            if (!table[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

std::optional<std::string> ardenixAcknowledgement(std::string_view bytes) {
    if (bytes.find(kArdenixHeaderTag) != std::string_view::npos) return std::nullopt;
    auto nonce = findArdenixAcknowledgement(bytes);
    if (!nonce) return std::nullopt;
    return std::string(*nonce);
}

Result<bool> ardenixSeen::accept(const std::string& nonce, const std::string& op, const std::string& playerName,
                                 std::int64_t slot, std::int64_t level, const std::vector<std::string>& codes) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "|%lld|%lld|", static_cast<long long>(slot), static_cast<long long>(level));
    Sha256 h;
    h.update(op);
    h.update(numbers);
    h.update(playerName);
    h.update("|");
    // Each code's length goes before it: joined bare, {"ab", "c"} and {"a", "bc"} would be one content.
    for (const auto& code : codes) {
        h.update(std::to_string(code.size()) + ":");
        h.update(code);
    }
    Sha256Digest digest = h.finish();

    if (auto it = seen_.find(nonce); it != seen_.end()) {
        if (it->second == digest) return false;
        return fail(kArdenixChangedContent);
    }
    if (seen_.size() >= kArdenixSeenLimit) return fail(kArdenixGuardFull);
    seen_.emplace(nonce, digest);
    return true;
}

}  // namespace tolvera
