#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// The code-save map's operations, one row each: everything the Ardenix bridge does differently
// for one. A new operation is a row here, its answer function and its route in the service; its
// letter also joins the header's expression, oracle::ardenixHeader in tests/support/pattern_oracles.hpp.
namespace tolvera {

struct ardenixRequest;
struct ardenixResponse;
struct bridgeSession;

// Adds the operation's tooltips after the status line of a success script. Returns empty text
// when the script is complete, a protocol code when the answer must be that failure instead, or
// an error when the service's answer cannot be written into a script.
using ArdenixAnswerScript = Result<std::string_view> (*)(std::string& script, const ardenixRequest& request,
                                                         const ardenixResponse& answer);

struct ArdenixOperation {
    std::string_view letter;  // in the request header
    // The service path: the slots path, and the request's slot under it when set.
    bool slotInPath;
    // A save: the request carries codes (validArdenixCodes) and a level, sent by POST with the
    // player's name against the slot's version the session knows. Every other operation is a GET,
    // and a request file of it holding a code line is refused.
    bool carriesCodes;
    // Sent once more, unchanged, when no answer came: the service recognises the repeat.
    bool retriedWithoutAnswer;
    // A failure leaves the session's slot versions in doubt until the list is read again.
    bool failureNeedsRefresh;
    // What a success records in the session.
    void (*record)(bridgeSession& session, const ardenixRequest& request, const ardenixResponse& answer);
    ArdenixAnswerScript answerScript;
};

// The row for a header's letter; nullptr when no operation has it.
const ArdenixOperation* ardenixOperation(std::string_view letter);

// The operations' answers (ardenix_script.cpp).
Result<std::string_view> ardenixListAnswer(std::string& script, const ardenixRequest& request,
                                           const ardenixResponse& answer);
Result<std::string_view> ardenixLoadAnswer(std::string& script, const ardenixRequest& request,
                                           const ardenixResponse& answer);
Result<std::string_view> ardenixSaveAnswer(std::string& script, const ardenixRequest& request,
                                           const ardenixResponse& answer);

}  // namespace tolvera
