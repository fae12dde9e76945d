// Fuzzes the Ardenix bridge's request parser, replay guard and answer scripts with one input:
// whatever the map writes and whatever the service answers, every script line must be one of the
// frame's lines or a tooltip call whose text holds only characters that are safe inside a script
// string. A violation aborts, which libFuzzer reports with the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ardenix/ardenix_bridge.hpp"
#include "ardenix/ardenix_operations.hpp"
#include "base/json_decode.hpp"
#include "base/settings.hpp"

using namespace tolvera;

namespace {

[[noreturn]] void violation(const char* what, std::string_view detail) {
    std::fprintf(stderr, "violation: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool allowedTextChar(char c) {
    // Status characters, digits, the time text's separators and the code alphabet.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '|' || c == '_' || c == '-' || c == ' ' || c == ':')
        return true;
    for (const char* p = settings::kCodeAlphabet; *p; ++p)
        if (*p == c) return true;
    return false;
}

bool knownAbility(std::string_view a) {
    for (const char* k : kArdenixAbilities)
        if (a == k) return true;
    return false;
}

void checkScript(const std::string& script) {
    constexpr std::string_view first = "function PreloadFiles takes nothing returns nothing";
    constexpr std::string_view prefix = "call BlzSetAbilityTooltip('";
    if (script.empty() || script.back() != '\n') violation("script must end with LF", script);
    std::string_view rest(script);
    std::size_t lineNo = 0;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        bool last = rest.empty();
        if (lineNo == 0) {
            if (line != first) violation("first line", line);
        } else if (last) {
            if (line != "endfunction") violation("last line", line);
        } else {
            if (!line.starts_with(prefix) || !line.ends_with("\",0)")) violation("tooltip frame", line);
            std::string_view body = line.substr(prefix.size(), line.size() - prefix.size() - 4);
            if (body.size() < 7 || !knownAbility(body.substr(0, 4)) || body.substr(4, 3) != "',\"")
                violation("ability", line);
            for (char c : body.substr(7))
                if (!allowedTextChar(c)) violation("tooltip character", line);
            if (lineNo == 1 && body.substr(0, 4) != "Adef") violation("status row", line);
        }
        ++lineNo;
    }
    if (lineNo < 3) violation("too few lines", script);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* kFailures[] = {"", "", "", "SERVER_UNAVAILABLE", "PLAYER_NAME_MISMATCH", "REFRESH_REQUIRED"};
    std::string failure = in.ConsumeBool() ? in.ConsumeRandomLengthString(200) : in.PickValueInArray(kFailures);
    std::string requestBytes = in.ConsumeRandomLengthString(20000);
    std::string answerText = in.ConsumeRandomLengthString(8000);

    if (auto ack = ardenixAcknowledgement(requestBytes)) {
        if (ack->size() != 9 || ack->find_first_not_of("0123456789") != std::string::npos) violation("ack", *ack);
    }

    ardenixRequest request;
    auto parsed = parseArdenixRequest(requestBytes);
    if (parsed) {
        request = *parsed;
        const ArdenixOperation* op = ardenixOperation(request.op);
        if (request.nonce.size() != 9 || !op ||
            request.slot < 1 || request.slot > 10 || request.playerName.empty() ||
            request.playerName.find_first_of(std::string_view("|\"\\\0\r\n", 6)) != std::string::npos)
            violation("parsed request", requestBytes);
        if (op && op->carriesCodes && !validArdenixCodes(request.codes)) violation("save codes", requestBytes);
        if (op && !op->carriesCodes && !request.codes.empty()) violation("codes where none belong", requestBytes);
        ardenixSeen guard;
        auto first = guard.accept(request.nonce, request.op, request.playerName, request.slot, request.level, request.codes);
        auto again = guard.accept(request.nonce, request.op, request.playerName, request.slot, request.level, request.codes);
        if (!first || !*first || !again || *again) violation("guard", requestBytes);
    } else {
        request.nonce = in.ConsumeRandomLengthString(12);
        request.op = in.ConsumeRandomLengthString(3);
        request.playerName = in.ConsumeRandomLengthString(40);
        request.slot = in.ConsumeIntegral<std::int64_t>();
    }

    ardenixResponse answer;
    if (auto decoded = decodeJson<ardenixResponse>(answerText, "bad")) {
        answer = *decoded;
    } else {
        answer.Version = in.ConsumeIntegralInRange<std::int64_t>(-2, 2147483649);
        answer.Name = in.ConsumeBool() ? request.playerName : in.ConsumeRandomLengthString(20);
        for (int n = in.ConsumeIntegralInRange(0, 32); n > 0; --n) answer.Codes.push_back(in.ConsumeRandomLengthString(130));
        for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
            ardenixSlot s;
            s.Slot = in.ConsumeIntegralInRange<std::int64_t>(-1, 12);
            s.Version = in.ConsumeIntegralInRange<std::int64_t>(-1, 2147483649);
            s.Level = in.ConsumeIntegralInRange<std::int64_t>(-1, 10002);
            s.Hero = in.ConsumeIntegralInRange<std::int64_t>(-1, 100001);
            s.UpdatedAt = in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>()
                                           : in.ConsumeIntegralInRange<std::int64_t>(-1, kArdenixMaxTime + 1);
            answer.Slots.push_back(s);
        }
    }

    if (auto script = ardenixScript(failure, request, answer)) checkScript(*script);
    return 0;
}
