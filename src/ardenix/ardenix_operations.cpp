#include "ardenix/ardenix_operations.hpp"

#include <map>
#include <utility>

#include "ardenix/ardenix_bridge.hpp"
#include "bridge/bridge_session.hpp"

namespace tolvera {
namespace {

constexpr std::int64_t kSlotCount = 10;

// The list is the session's whole knowledge of the slots: a slot it leaves out is empty.
void recordList(bridgeSession& session, const ardenixRequest&, const ardenixResponse& answer) {
    std::map<std::int64_t, std::int64_t> versions;
    for (std::int64_t n = 1; n <= kSlotCount; ++n) versions[n] = 0;
    for (const auto& s : answer.Slots) versions[s.Slot] = s.Version;
    session.slotVersions = std::move(versions);
    session.reloadRequired = false;
}

void recordNothing(bridgeSession&, const ardenixRequest&, const ardenixResponse&) {}

void recordSave(bridgeSession& session, const ardenixRequest& request, const ardenixResponse& answer) {
    session.slotVersions[request.slot] = answer.Version;
}

constexpr ArdenixOperation kOperations[] = {
    // letter, slotInPath, carriesCodes, retriedWithoutAnswer, failureNeedsRefresh, record, answer
    {"R", false, false, false, false, recordList, ardenixListAnswer},
    {"L", true, false, false, false, recordNothing, ardenixLoadAnswer},
    {"S", true, true, true, true, recordSave, ardenixSaveAnswer},
};

}  // namespace

const ArdenixOperation* ardenixOperation(std::string_view letter) {
    for (const auto& op : kOperations)
        if (op.letter == letter) return &op;
    return nullptr;
}

}  // namespace tolvera
