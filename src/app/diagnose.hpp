#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

// The report for support: what a player whose bridge stays silent can show someone. It says where
// the program looks and what it finds there, never a token, an account name or a request's content.
namespace tolvera {

inline constexpr std::string_view kDiagnoseSwitch = "--diagnose";
inline constexpr const char* kDiagnoseFileName = "diagnose-report.txt";
inline constexpr const char* kDiagnoseTitle = "톨베라 리포지드 진단";
// The first line of the box that tells a report that could not be written or shown; the reason and
// the report's path follow on lines of their own.
inline constexpr const char* kDiagnoseWriteFailed = "진단 보고서를 저장하지 못했습니다";
inline constexpr const char* kDiagnoseOpenFailed = "진단 보고서를 열지 못했습니다";

// One "label: value" line of the report.
struct ReportLine {
    std::string label;
    std::string value;
};

// What only the desktop shell can tell: its web view runtime's version and the state of what loads
// it. Each shell supplies its own.
std::vector<ReportLine> shellDiagnoseFacts();

// The report's text: a title line, then one "label: value" line each, with the account's name
// kept out as AccountMask (app/account_mask.hpp) writes it.
std::string diagnoseReport(const ContextPtr& ctx, const std::vector<ReportLine>& shellFacts);

// The mode's check: with "--diagnose" on the command line, writes the report to
// kDiagnoseFileName in the program's own folder, shows it (Notepad on Windows; printed on Linux),
// and returns the exit status; otherwise std::nullopt at once. A report that cannot be written or
// shown is told through `tellFailure` (by default platform::showFailure, a box on Windows).
std::optional<int> runDiagnoseIfRequested(int argc, char** argv,
                                          const std::function<std::vector<ReportLine>()>& shellFacts,
                                          const std::function<void(const std::string&)>& tellFailure = {});

}  // namespace tolvera
