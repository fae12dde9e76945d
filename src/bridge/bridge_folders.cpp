#include "bridge/bridge_folders.hpp"

#include <algorithm>

#include "bridge/bridge.hpp"
#include "core/companion.hpp"
#include "platform/files.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

// The path without dots and without a trailing separator, which names the same folder.
fs::path plainPath(const fs::path& p) {
    fs::path normal = p.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// One folder, whatever names lead to it: the same text once normalised, or the same folder on
// disk (a link, or on Windows another letter case).
bool sameFolder(const fs::path& a, const fs::path& b) {
    if (plainPath(a) == plainPath(b)) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::vector<fs::path> documentsCandidates(const DocumentsFolders& folders) {
    if (!folders.known || sameFolder(*folders.known, folders.profile)) return {folders.profile};
    return {*folders.known, folders.profile};
}

bool holdsGame(const fs::path& documents) {
    std::error_code ec;
    return fs::is_directory(documents / kGameFolderName, ec);
}

std::vector<fs::path> documentsServed(const std::vector<fs::path>& candidates) {
    std::vector<fs::path> out;
    for (const auto& d : candidates)
        if (holdsGame(d)) out.push_back(d);
    // The game has not run since Documents was set up: it will write through the desktop's folder.
    if (out.empty() && !candidates.empty()) out.push_back(candidates.front());
    return out;
}

Result<DocumentsFolders> documentsFolders() {
    auto home = platform::homeDirectory();
    // homeDirectory() refuses a folder that is not a full path.
    if (!home) return fail(kNoDocumentsFolder);
    DocumentsFolders folders{.profile = *home / "Documents", .known = platform::documentsFolder()};
    if (folders.known && !platform::isFullPath(*folders.known)) folders.known = fail("documents folder is not absolute");
    return folders;
}

Result<std::vector<fs::path>> bridgeDirectories(std::string_view leaf) {
    auto folders = documentsFolders();
    if (!folders) return std::unexpected(folders.error());
    std::vector<fs::path> out;
    for (const auto& documents : documentsCandidates(*folders))
        out.push_back(documents / kGameFolderName / "CustomMapData" / fs::path(std::string(leaf)));
    return out;
}

BridgeFolders::BridgeFolders(const std::vector<fs::path>& documents, std::string_view leaf) {
    for (const auto& d : documents)
        candidates_.push_back({.documents = d,
                               .folder = d / kGameFolderName / "CustomMapData" / fs::path(std::string(leaf)),
                               .served = false});
}

Result<BridgeFolders> BridgeFolders::lookUp(std::string_view leaf) {
    auto folders = documentsFolders();
    if (!folders) return std::unexpected(folders.error());
    return BridgeFolders(documentsCandidates(*folders), leaf);
}

bool BridgeFolders::takeUp() {
    std::vector<fs::path> documents;
    for (const auto& c : candidates_) documents.push_back(c.documents);
    const auto wanted = documentsServed(documents);
    bool added = false;
    for (auto& c : candidates_) {
        if (c.served || std::find(wanted.begin(), wanted.end(), c.documents) == wanted.end()) continue;
        if (platform::createDirectories(c.folder)) c.served = added = true;
    }
    return added;
}

bool BridgeFolders::takeUpDue(Context::Clock::time_point now) {
    if (lastTakeUp_ && now - *lastTakeUp_ < kTakeUpPeriod) return false;
    lastTakeUp_ = now;
    return takeUp();
}

std::vector<fs::path> BridgeFolders::served() const {
    std::vector<fs::path> out;
    for (const auto& c : candidates_)
        if (c.served) out.push_back(c.folder);
    return out;
}

std::vector<fs::path> BridgeFolders::all() const {
    std::vector<fs::path> out;
    for (const auto& c : candidates_) out.push_back(c.folder);
    return out;
}

void showServedFolders(Companion& companion, std::vector<std::string> State::*field, const BridgeFolders& folders) {
    std::vector<std::string> texts;
    for (const auto& f : folders.served()) texts.push_back(platform::pathText(f));
    MutexLock lock(companion.mu);
    companion.state.*field = std::move(texts);
}

}  // namespace tolvera
