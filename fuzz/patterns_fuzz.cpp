// Differential target: every hand-written matcher against RE2, the regular-expression library it
// replaces, on the same bytes. Any disagreement aborts. The case-insensitive comparison gets two
// texts: the input split at its first byte's count, or (half of the time) the input and a copy
// with its letters' case changed by the C library, so that equal pairs come up often.
#include <re2/re2.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <cwchar>
#include <climits>
#include <algorithm>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/patterns.hpp"

using namespace tolvera;

namespace {

void agree(bool same, const char* what, std::string_view input) {
    if (same) return;
    std::fprintf(stderr, "matcher and expression disagree: %s on %zu bytes\n", what, input.size());
    std::abort();
}

const RE2& re(const char* pattern) {
    // One compiled expression per pattern text, for the life of the process.
    static thread_local std::vector<std::pair<const char*, std::unique_ptr<RE2>>> cache;
    for (auto& [p, r] : cache)
        if (p == pattern) return *r;
    cache.emplace_back(pattern, std::make_unique<RE2>(pattern));
    return *cache.back().second;
}

constexpr const char* kRequest = R"((?m)^//TAO3\|([0-9]{9})\|(PING|SLOTS|(?:LOAD|BUY|SAVE)([1-9][0-9]?|100))$)";
constexpr const char* kHeader = R"re(^//TAC1\|([0-9]{9})\|([RLS])\|([0-9]{1,2})\|([0-9]{1,5})\|([^|"\\\x00-\x1f]{1,100})$)re";
constexpr const char* kAck = R"re((?m)^//TACACK\|([0-9]{9})\r?$)re";
constexpr const char* kAnswer = R"(^[0-9]{9}-[0-9]{1,2}\.(?:pld|tmp)$)";
constexpr const char* kStatus = R"(^[A-Z0-9|_-]{1,160}$)";
constexpr const char* kWindows = R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$)";
constexpr const char* kLinux = R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-linux-amd64$)";

void request(std::string_view text) {
    re2::StringPiece whole(text.data(), text.size()), g[4];
    int matches = 0;
    std::string id, op, slot;
    std::size_t pos = 0;
    while (pos <= whole.size() && re(kRequest).Match(whole, pos, whole.size(), RE2::UNANCHORED, g, 4)) {
        if (++matches == 1) id = std::string(g[1]), op = std::string(g[2]), slot = std::string(g[3]);
        pos = static_cast<std::size_t>(g[0].data() + g[0].size() - whole.data());
        if (g[0].empty()) ++pos;
    }
    auto got = patterns::soleBridgeRequestLine(text);
    agree(got.has_value() == (matches == 1), "request line count", text);
    if (got) agree(got->id == id && got->op == op && got->slot == slot, "request line groups", text);
}

void header(std::string_view text) {
    // The bridge hands the header matcher one line at a time.
    for (std::string_view line : {text, text.substr(0, text.find('\n'))}) {
        std::string nonce, op, slot, level, name;
        bool oracle = RE2::FullMatch(line, re(kHeader), &nonce, &op, &slot, &level, &name);
        auto got = patterns::matchArdenixHeader(line);
        agree(got.has_value() == oracle, "Ardenix header", line);
        if (got)
            agree(got->nonce == nonce && got->op == op && got->slot == slot && got->level == level && got->name == name,
                  "Ardenix header groups", line);
    }
}

void acknowledgement(std::string_view text) {
    std::string nonce;
    bool oracle = RE2::PartialMatch(text, re(kAck), &nonce);
    auto got = patterns::findArdenixAcknowledgement(text);
    agree(got.has_value() == oracle, "acknowledgement", text);
    if (got) agree(*got == nonce, "acknowledgement nonce", text);
}

void wholeShapes(std::string_view text) {
    agree(patterns::isAnswerFileName(text) == RE2::PartialMatch(text, re(kAnswer)), "answer file name", text);
    agree(patterns::isStatusLine(text) == RE2::PartialMatch(text, re(kStatus)), "status line", text);
    agree(patterns::isWindowsReleaseFileName(text) == RE2::PartialMatch(text, re(kWindows)), "Windows release", text);
    agree(patterns::isLinuxReleaseFileName(text) == RE2::PartialMatch(text, re(kLinux)), "Linux release", text);
}

bool oracleEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(1 << 22);
    RE2 literal(RE2::QuoteMeta(a), options);
    return literal.ok() && RE2::FullMatch(b, literal);
}

// `a` with each character's case changed where the C library knows another case of it.
std::string otherCase(std::string_view a) {
    std::string out;
    std::mbstate_t state{};
    while (!a.empty()) {
        wchar_t w;
        std::size_t n = std::mbrtowc(&w, a.data(), a.size(), &state);
        if (n == 0 || n > a.size()) {  // NUL, or not UTF-8 here: keep the byte
            out += a[0];
            a.remove_prefix(1);
            state = {};
            continue;
        }
        wchar_t flipped = std::iswupper(static_cast<wint_t>(w)) ? std::towlower(static_cast<wint_t>(w))
                                                                 : std::towupper(static_cast<wint_t>(w));
        char buf[MB_LEN_MAX];
        std::mbstate_t outState{};
        std::size_t m = std::wcrtomb(buf, flipped, &outState);
        if (m == static_cast<std::size_t>(-1)) out.append(a.substr(0, n));
        else out.append(buf, m);
        a.remove_prefix(n);
    }
    return out;
}

void caseless(std::string_view input) {
    if (input.empty()) return;
    std::string_view a, b;
    std::string flipped;
    auto first = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    if (first & 1) {
        a = input;
        flipped = otherCase(input);
        b = flipped;
    } else {
        std::size_t cut = std::min<std::size_t>(first >> 1, input.size());
        a = input.substr(0, cut);
        b = input.substr(cut);
    }
    agree(patterns::equalIgnoringCase(a, b) == oracleEqualIgnoringCase(a, b), "case-insensitive equality", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    request(text);
    header(text);
    acknowledgement(text);
    wholeShapes(text);
    caseless(text);
    return 0;
}
