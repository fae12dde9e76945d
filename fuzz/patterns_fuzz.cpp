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
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "ardenix/ardenix_grammar.hpp"
#include "base/patterns.hpp"
#include "bridge/file_bridge_request.hpp"
#include "support/pattern_oracles.hpp"

using namespace tolvera;

namespace {

void agree(bool same, const char* what, std::string_view input) {
    if (same) return;
    std::fprintf(stderr, "matcher and expression disagree: %s on %zu bytes\n", what, input.size());
    std::abort();
}

void request(std::string_view text) {
    auto want = oracle::soleBridgeRequest(text);
    auto got = soleBridgeRequestLine(text);
    agree(got.has_value() == want.has_value(), "request line count", text);
    if (got && want)
        agree(got->id == (*want)[0] && got->op == (*want)[1] && got->slot == (*want)[2], "request line groups", text);
}

void header(std::string_view text) {
    // The bridge hands the header matcher one line at a time.
    for (std::string_view line : {text, text.substr(0, text.find('\n'))}) {
        auto want = oracle::matchArdenixHeader(line);
        auto got = matchArdenixHeader(line);
        agree(got.has_value() == want.has_value(), "Ardenix header", line);
        if (got && want) {
            const auto& [nonce, op, slot, level, name] = *want;
            agree(got->nonce == nonce && got->op == op && got->slot == slot && got->level == level && got->name == name,
                  "Ardenix header groups", line);
        }
    }
}

void acknowledgement(std::string_view text) {
    auto want = oracle::findArdenixAcknowledgement(text);
    auto got = findArdenixAcknowledgement(text);
    agree(got.has_value() == want.has_value(), "acknowledgement", text);
    if (got && want) agree(*got == *want, "acknowledgement nonce", text);
}

void wholeShapes(std::string_view text) {
    agree(patterns::isAnswerFileName(text) == RE2::PartialMatch(text, oracle::answerFileName()), "answer file name",
          text);
    agree(patterns::isStatusLine(text) == RE2::PartialMatch(text, oracle::statusLine()), "status line", text);
    agree(patterns::isWindowsReleaseFileName(text) == RE2::PartialMatch(text, oracle::windowsReleaseFileName()),
          "Windows release", text);
    agree(patterns::isLinuxReleaseFileName(text) == RE2::PartialMatch(text, oracle::linuxReleaseFileName()),
          "Linux release", text);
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
    agree(patterns::equalIgnoringCase(a, b) == oracle::equalIgnoringCase(a, b), "case-insensitive equality", input);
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
