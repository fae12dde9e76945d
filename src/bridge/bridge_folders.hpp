#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The folders one bridge loop serves: its folder in each candidate Documents folder, decided once
// at the loop's start and kept, and which of them are taken up (created and claimed from).
namespace tolvera {

// A candidate whose game folder appears later is looked for no more often than this, on the
// loop's own ticks.
inline constexpr std::chrono::seconds kTakeUpPeriod{1};

class BridgeFolders {
public:
    // `documents`: the candidate Documents folders, the desktop's first (documentsCandidates).
    BridgeFolders(const std::vector<std::filesystem::path>& documents, std::string_view leaf);

    // The candidates as this machine has them now (bridgeDirectories' error otherwise).
    static Result<BridgeFolders> lookUp(std::string_view leaf);

    // Takes up the candidates documentsServed names, creating their bridge folders with missing
    // parents (owner only). A folder that cannot be created is tried again at the next call. True
    // when a folder was newly taken up.
    bool takeUp();
    // takeUp at most once a kTakeUpPeriod, counted from the previous call at `now`.
    bool takeUpDue(Context::Clock::time_point now);

    // Taken up, in the candidates' order: where requests are claimed.
    std::vector<std::filesystem::path> served() const;
    // Every candidate's folder, taken up or not: what the clean-up covers.
    std::vector<std::filesystem::path> all() const;

private:
    struct Candidate {
        std::filesystem::path documents;
        std::filesystem::path folder;
        bool served = false;
    };
    std::vector<Candidate> candidates_;
    std::optional<Context::Clock::time_point> lastTakeUp_;
};

class Companion;
struct State;

// Puts the folders a loop serves into the page's state field `field`.
void showServedFolders(Companion& companion, std::vector<std::string> State::*field, const BridgeFolders& folders);

}  // namespace tolvera
