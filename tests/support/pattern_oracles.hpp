#pragma once

// The regular expressions the hand-written matchers stand for, in RE2's syntax, and the searches
// that answer with them: the one oracle both the table tests and the differential fuzzer hold the
// matchers to.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::oracle {

// The file bridge's request line (bridge/file_bridge_request.hpp).
inline const RE2& bridgeRequest() {
    static const RE2 re(R"((?m)^//TAO3\|([0-9]{9})\|(PING|SLOTS|(?:LOAD|BUY|SAVE)([1-9][0-9]?|100))\n)");
    return re;
}
// The Ardenix header and acknowledgement lines (ardenix/ardenix_grammar.hpp).
inline const RE2& ardenixHeader() {
    static const RE2 re(R"re(^//TAC1\|([0-9]{9})\|([RLS])\|([0-9]{1,2})\|([0-9]{1,5})\|([^|"\\\x00-\x1f]{1,100})$)re");
    return re;
}
inline const RE2& ardenixAcknowledgement() {
    static const RE2 re(R"re((?m)^//TACACK\|([0-9]{9})\r?$)re");
    return re;
}
// The whole-text shapes of base/patterns.hpp.
inline const RE2& answerFileName() {
    static const RE2 re(R"(^[0-9]{9}-[0-9]{1,2}\.(?:pld|tmp)$)");
    return re;
}
inline const RE2& statusLine() {
    static const RE2 re(R"(^[A-Z0-9|_-]{1,160}$)");
    return re;
}
inline const RE2& windowsReleaseFileName() {
    static const RE2 re(R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$)");
    return re;
}
inline const RE2& linuxReleaseFileName() {
    static const RE2 re(R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-linux-amd64$)");
    return re;
}

// The multi-line search as the expression does it: every match from left to right, over the
// whole text, so "^" keeps meaning a line start. The answer (id, operation, slot) is the one
// match, if exactly one.
inline std::optional<std::array<std::string, 3>> soleBridgeRequest(std::string_view text) {
    re2::StringPiece whole(text.data(), text.size()), g[4];
    std::optional<std::array<std::string, 3>> found;
    int matches = 0;
    std::size_t pos = 0;
    while (pos <= whole.size() && bridgeRequest().Match(whole, pos, whole.size(), RE2::UNANCHORED, g, 4)) {
        ++matches;
        found = std::array<std::string, 3>{std::string(g[1]), std::string(g[2]), std::string(g[3])};
        pos = static_cast<std::size_t>(g[0].data() + g[0].size() - whole.data());
        if (g[0].empty()) ++pos;
    }
    if (matches != 1) return std::nullopt;
    return found;
}

// nonce, operation, slot, level, name of a whole header line.
inline std::optional<std::array<std::string, 5>> matchArdenixHeader(std::string_view line) {
    std::array<std::string, 5> g;
    if (!RE2::FullMatch(line, ardenixHeader(), &g[0], &g[1], &g[2], &g[3], &g[4])) return std::nullopt;
    return g;
}

// The nonce of the first acknowledgement line.
inline std::optional<std::string> findArdenixAcknowledgement(std::string_view text) {
    std::string nonce;
    if (!RE2::PartialMatch(text, ardenixAcknowledgement(), &nonce)) return std::nullopt;
    return nonce;
}

// `a` taken literally, as an expression that matches without regard to case.
inline std::unique_ptr<RE2> caselessLiteral(std::string_view a) {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(1 << 22);
    return std::make_unique<RE2>(RE2::QuoteMeta(a), options);
}

// `b` matches `a` taken literally, without regard to case.
inline bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto literal = caselessLiteral(a);
    return literal->ok() && RE2::FullMatch(b, *literal);
}

}  // namespace tolvera::oracle
