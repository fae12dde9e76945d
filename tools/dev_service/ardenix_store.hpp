#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvera::dev {

// The Ardenix map's code slots, per account, in memory. Saves carry the version they were based
// on (a stale one gets 409) and a request id (a repeat gets the first result back unchanged).
class ArdenixStore {
public:
    struct SavedSlot {
        std::int64_t version = 0;
        std::int64_t level = 0;
        std::int64_t hero = 0;
        std::int64_t updatedAt = 0;
        std::string playerName;
        std::vector<std::string> codes;
    };
    struct Answer {
        int status = 200;
        nlohmann::json body;
    };

    static constexpr std::int64_t kSlots = 10;

    Answer list(const std::string& account);
    Answer load(const std::string& account, std::int64_t slot);
    // `body` is the request's JSON text.
    Answer save(const std::string& account, std::int64_t slot, const std::string& body);

    // For tests: put a slot in place, or read one back.
    void put(const std::string& account, std::int64_t slot, SavedSlot value);
    std::optional<SavedSlot> get(const std::string& account, std::int64_t slot);
    // Seconds since the epoch stamped on saves; tests fix it.
    void setClock(std::int64_t (*now)());
    // Forgets the first answers kept for repeated request ids: a long soak would otherwise count
    // the service's own memory as the program's.
    void forgetAnswers();

private:
    std::mutex mu_;
    std::map<std::string, std::map<std::int64_t, SavedSlot>> slots_;
    std::map<std::string, std::map<std::string, Answer>> results_;  // account → request id → first answer
    std::int64_t (*now_)() = nullptr;
};

}  // namespace tolvera::dev
