#include "detect/map_probe.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "base/mutex.hpp"
#include "platform/child_process.hpp"

namespace tolvera {
namespace {

constexpr const char* kBadProbeAnswer = "invalid probe answer";

Mutex probeProgramMu;
std::string probeProgram GUARDED_BY(probeProgramMu);  // empty: this executable

// A process number as the probe accepts it: digits only, 1 to 4,294,967,295.
std::optional<std::uint32_t> parseProcessNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isMapFilePath(std::string_view path) {
    auto sep = path.find_last_of("/\\");
    auto name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    auto ext = lowerAscii(name.substr(dot));
    if (ext != ".w3x" && ext != ".w3m") return false;
#ifdef _WIN32
    // A drive-letter path (C:\ or C:/) or a share (\\server\share); "\x" or "C:x" are relative.
    bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    bool share = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || share;
#else
    return path.front() == '/';
#endif
}

bool MapPathList::add(std::string path) {
    if (!isMapFilePath(path)) return false;
    if (!seen_.insert(lowerAscii(path)).second) return false;
    paths_.push_back(std::move(path));
    return true;
}

std::string stripLongPathPrefix(std::string path) {
    static constexpr std::string_view unc = "\\\\?\\UNC\\";
    static constexpr std::string_view plain = "\\\\?\\";
    if (path.starts_with(unc)) return "\\\\" + path.substr(unc.size());
    if (path.starts_with(plain)) return path.substr(plain.size());
    return path;
}

std::string mapProbeAnswer(const std::vector<std::string>& paths) {
    // Replacing bytes that are not UTF-8 keeps the answer valid JSON; such a path then fails to
    // open in verification instead of breaking the whole answer.
    return nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<int> handleMapProbeMode(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], kProbeFlag) != 0) return std::nullopt;
    auto pid = parseProcessNumber(argv[2]);
    if (!pid) return 2;
    auto paths = openMapFiles(*pid);
    if (!paths) return paths.error().text == kGameNotReadable ? kProbeNotReadableStatus : 3;
#ifdef SIGPIPE
    // A caller that went away must end in status 4, not in a signal.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    // The answer is read as bytes: no CR before the line break.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::string answer = mapProbeAnswer(*paths);
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size()) return 4;
    if (std::fflush(stdout) != 0) return 4;
    return 0;
}

void setProbeProgramForTesting(std::string path) {
    MutexLock lock(probeProgramMu);
    probeProgram = std::move(path);
}

Result<std::vector<std::string>> probeGameMaps(const ContextPtr& ctx, std::uint32_t pid) {
    auto probeCtx = Context::withTimeout(ctx, kProbeLimit);
    const CancelOnExit cancelOnExit(probeCtx);

    std::string program;
    {
        MutexLock lock(probeProgramMu);
        program = probeProgram;
    }
    if (program.empty()) {
        auto own = ownExecutablePath();
        if (!own) return std::unexpected(own.error());
        program = std::move(*own);
    }
    auto out = runChild(probeCtx, program, {kProbeFlag, std::to_string(pid)});
    if (!out) return std::unexpected(out.error());
    if (out->exitStatus == kProbeNotReadableStatus) return fail(kGameNotReadable);
    if (out->exitStatus != 0) return fail(kChildFailed);
    return decodeJson<std::vector<std::string>>(out->out, kBadProbeAnswer);
}

}  // namespace tolvera
