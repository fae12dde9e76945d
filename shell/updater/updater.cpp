#include "updater/shell_updater.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files.hpp"
#include "updater/updater_platform.hpp"

namespace tolvera {
namespace {

namespace os = updater_platform;  // the operating-system side of the updater

// How long a move of the release waits while a virus scanner or indexer holds the file: in the
// staging, and in the helper's swap, where giving up means the old version downloads again.
constexpr auto kStagingPatience = std::chrono::seconds(10);
constexpr auto kSwapPatience = std::chrono::seconds(30);

constexpr const char* kErrHelperWaiting = "another update is waiting for the restart";

// What the player reads when the helper leaves them without the program (its error stream goes
// nowhere on Windows).
constexpr const char* kHelperLostProgramText =
    "업데이트를 설치하지 못했습니다: 끝나기를 기다리던 톨베라 리포지드를 더는 확인할 수 없습니다.\n\n"
    "시작 메뉴에서 톨베라 리포지드를 다시 실행하세요.";
std::string relaunchFailedText(const std::string& detail) {
    return "업데이트 뒤 톨베라 리포지드를 다시 시작하지 못했습니다: " + detail + "\n\n시작 메뉴에서 톨베라 리포지드를 다시 실행하세요.";
}

// "." + the executable's name + `suffix`, beside it; built as a path, never through narrow text,
// so that any name the folder can hold comes out as it went in.
std::filesystem::path hiddenSibling(const std::filesystem::path& exe, const char* suffix) {
    std::filesystem::path name = ".";
    name += exe.filename();
    name += suffix;
    return exe.parent_path() / name;
}

std::filesystem::path stagedPathFor(const std::filesystem::path& exe) {
    return hiddenSibling(exe, ".staged");
}

std::string downloadPrefixFor(const std::filesystem::path& exe) { return "." + platform::pathText(exe.filename()) + ".download-"; }

// Writes the release file into the staging file and hashes exactly the bytes written.
class StagingWriter : public UpdateWriter {
public:
    explicit StagingWriter(os::OutputFile& file) : file_(file) {}
    WriteOutcome write(std::span<const std::uint8_t> bytes) override {
        WriteOutcome out = file_.write(bytes);
        sha_.update(bytes.data(), out.count);
        written_ += static_cast<std::int64_t>(out.count);
        return out;
    }
    std::int64_t written() const { return written_; }
    Sha256Digest digest() { return sha_.finish(); }

private:
    os::OutputFile& file_;
    Sha256 sha_;
    std::int64_t written_ = 0;
};

// Where the helper moves the staged file before it checks and installs it: a name of its own,
// which no update run writes.
std::filesystem::path installingPathFor(const std::filesystem::path& exe) {
    return hiddenSibling(exe, ".installing");
}

// A file's digest and which file it was (identity, size, modification time).
struct HashedFile {
    Sha256Digest digest;
    platform::FileMeta meta;
};

// SHA-256 of a regular file, opened without following a link, read through one handle that is
// closed again on return (Windows renames no file that is open without sharing its deletion).
Result<HashedFile> hashFile(const std::filesystem::path& p) {
    auto file = platform::ReadOnlyFile::open(p, platform::Links::Refuse);
    if (!file) return std::unexpected(file.error());
    auto meta = file->meta();
    if (!meta || meta->kind != platform::FileKind::Regular) return fail(platform::pathText(p.filename()) + " is not a regular file");
    Sha256 sha;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto got = file->read(buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        sha.update(buffer.data(), *got);
    }
    auto after = file->meta();
    if (!after || after->size != meta->size || after->modified != meta->modified)
        return fail(platform::pathText(p.filename()) + " changed while hashed");
    return HashedFile{sha.finish(), *meta};
}

// Whether the entry at `p` is the very file that was hashed.
bool isHashedFile(const std::filesystem::path& p, const platform::FileMeta& hashed) {
    auto now = platform::lookupEntry(p);
    return now && now->kind == platform::FileKind::Regular && now->id == hashed.id && now->size == hashed.size &&
           now->modified == hashed.modified;
}

// Moves `from` over `to` in one step; a missing `from` is a failure here.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to, const platform::Patience& patience) {
    auto moved = platform::renameReplacing(from, to, patience);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return fail(platform::pathText(from.filename()) + " is missing");
    return {};
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The helper's last step, also when the swap failed: the user gets the companion back.
int relaunch(const std::filesystem::path& exe, int status) {
    auto started = os::startProgram(exe);
    if (started) return status;
    std::fprintf(stderr, "update helper: cannot start the program again: %s\n", started.error().text.c_str());
    os::tellUser(relaunchFailedText(started.error().text));
    return 1;
}

int runHelper(std::string_view digestHex, std::chrono::milliseconds waitLimit) {
    auto expected = hexDecode(digestHex);
    if (!expected || expected->size() != 32) return 2;
    // The helper works only on its own installation: both paths come from where this executable
    // lies, never from the command line.
    auto exe = os::helperTarget();
    if (!exe) return 2;
    const auto staged = stagedPathFor(*exe);

    switch (os::waitForStarter(waitLimit)) {
        case os::StarterWait::Ended:
            break;
        case os::StarterWait::TimedOut:
            // The companion is slow to end. It has been asked to quit, so the player would be left
            // without a program if the helper gave up now: it waits for that end, however late,
            // and carries on as usual from there.
            std::fprintf(stderr, "update helper: the program has not ended after %lld ms; waiting on\n",
                         static_cast<long long>(waitLimit.count()));
            if (os::waitForStarter(std::nullopt) != os::StarterWait::Ended) {
                std::fprintf(stderr, "update helper: lost sight of the program; nothing installed\n");
                os::tellUser(kHelperLostProgramText);
                return 1;
            }
            break;
        case os::StarterWait::NoLifeline:
            // Not started by the updater: touch nothing.
            return 2;
    }
    auto ctx = Context::background();
    const platform::Patience swap{ctx, kSwapPatience};

    auto hashed = hashFile(staged);
    if (!hashed || !sameBytes(hashed->digest, *expected)) {
        (void)os::removeIfPresent(staged);
        return relaunch(*exe, 1);
    }
    // The staged name is open to every update run (and to a new copy of the program started
    // meanwhile): what lies there now may not be what was hashed. The file moves to the helper's
    // own name first and goes on only if it is still the file hashed.
    const auto installing = installingPathFor(*exe);
    if (!replaceFile(staged, installing, swap)) return relaunch(*exe, 1);
    if (!isHashedFile(installing, hashed->meta)) {
        (void)os::removeIfPresent(installing);
        return relaunch(*exe, 1);
    }
    if (!replaceFile(installing, *exe, swap)) {
        (void)os::removeIfPresent(installing);
        return relaunch(*exe, 1);
    }
    (void)os::syncDirectory(exe->parent_path());
    return relaunch(*exe, 0);
}

}  // namespace

std::optional<int> runUpdaterHelperIfRequested(int argc, char** argv, std::chrono::milliseconds waitLimit) {
    if (argc < 2 || std::strcmp(argv[1], kUpdaterHelperFlag) != 0) return std::nullopt;
    if (argc != 3) return 2;
    return runHelper(argv[2], waitLimit);
}

// The lifeline stays open on purpose: the helper must see this process end, not this object.
ShellUpdater::~ShellUpdater() = default;

Result<std::unique_ptr<Updater>> newUpdater(UpdaterOptions options) {
    auto updater = std::make_unique<ShellUpdater>();
    if (auto initialised = updater->Init(std::move(options)); !initialised) return std::unexpected(initialised.error());
    return updater;
}

Status ShellUpdater::Init(UpdaterOptions options) {
    if (initialised_) return fail("updater already initialised");
    if (options.providers.size() != 1 || !options.providers.front()) return fail("updater needs exactly one release provider");
    if (options.publicKey.size() != 32) return fail("updater public key must be 32 bytes");
    if (options.currentVersion.empty()) return fail("updater needs the current version");
    if (options.checkIntervalSeconds != 0) return fail("periodic update checks are not supported");
    if (!options.channel.empty()) return fail("update channels are not supported");
    if (options.showWindow) return fail("the updater has no window of its own");
    if (options.platform.empty()) options.platform = os::thisPlatform();
    if (options.architecture.empty()) options.architecture = os::thisArchitecture();
    if (options.executable.empty()) {
        auto exe = os::runningExecutable();
        if (!exe) return std::unexpected(exe.error());
        options.executable = *exe;
    }
    executable_ = options.executable;
    // What an earlier update left beside the program: its helper's copy is done by now.
    os::removeLeftovers(executable_);
    opts_ = std::move(options);
    initialised_ = true;
    return {};
}

std::filesystem::path ShellUpdater::stagedPath() const { return stagedPathFor(executable_); }

void ShellUpdater::on(UpdaterEvent event, std::function<void()> listener) {
    MutexLock lock(mu_);
    (event == UpdaterEvent::Verifying ? onVerifying_ : onInstalling_).push_back(std::move(listener));
}

void ShellUpdater::fire(UpdaterEvent event) {
    std::vector<std::function<void()>> listeners;
    {
        MutexLock lock(mu_);
        listeners = event == UpdaterEvent::Verifying ? onVerifying_ : onInstalling_;
    }
    for (auto& fn : listeners) fn();
}

Result<std::optional<UpdateRelease>> ShellUpdater::Check(const ContextPtr& ctx) {
    if (!initialised_) return fail("updater not initialised");
    auto& provider = opts_.providers.front();
    auto found = provider->Check(ctx, UpdateCheckRequest{opts_.currentVersion, opts_.platform, opts_.architecture});
    MutexLock lock(mu_);
    if (!found) {
        pending_.reset();
        return fail(provider->Name() + ": " + found.error().text);
    }
    if (*found) (*found)->provider = provider->Name();
    pending_ = *found;
    return *found;
}

Status ShellUpdater::DownloadAndInstall(const ContextPtr& ctx) {
    if (!initialised_) return fail("updater not initialised");
    std::optional<UpdateRelease> pending;
    std::optional<Sha256Digest> waiting;
    {
        MutexLock lock(mu_);
        pending = pending_;
        if (helperStarted_) {
            waiting = staged_;
        } else {
            staged_.reset();
        }
    }
    if (!pending) return fail("no update pending");
    // A started helper installs the staged file once this process has ended: a later run may find
    // that very release staged already, but never replaces the file under the helper.
    if (waiting) {
        if (sameBytes(*waiting, pending->digest)) return {};
        return fail(kErrHelperWaiting);
    }
    const UpdateRelease& release = *pending;
    std::shared_ptr<ReleaseProvider> provider;
    for (auto& p : opts_.providers) {
        if (p->Name() == release.provider) provider = p;
    }
    if (!provider) return fail("release provider not found: " + release.provider);
    if (release.digestAlgorithm != "sha256" || release.digest.size() != 32) return fail("unsupported release digest");
    if (release.signatureAlgorithm != "ed25519") return fail("unsupported release signature");

    // A release staged earlier is dropped first, so a failure below leaves nothing staged.
    const auto staged = stagedPath();
    const platform::Patience staging{ctx, kStagingPatience};
    if (auto removed = os::removeIfPresent(staged, staging); !removed) return removed;

    auto mode = os::fileMode(executable_);
    if (!mode) return std::unexpected(mode.error());
    auto file = os::OutputFile::createUnique(executable_.parent_path(), downloadPrefixFor(executable_));
    if (!file) return std::unexpected(file.error());

    StagingWriter writer(*file);
    if (auto downloaded = provider->Download(ctx, release, writer, UpdateProgress{}); !downloaded) return downloaded;
    if (writer.written() != release.artifact.size) return fail("update size mismatch");
    if (auto finished = file->finish(*mode); !finished) return finished;

    fire(UpdaterEvent::Verifying);
    Sha256Digest digest = writer.digest();
    if (!sameBytes(digest, release.digest)) return fail("update digest mismatch");
    if (!ed25519Verify(opts_.publicKey, digest, release.signature)) return fail("update signature invalid");

    fire(UpdaterEvent::Installing);
    if (auto moved = replaceFile(file->path(), staged, staging); !moved) return moved;
    file->keep();
    if (auto synced = os::syncDirectory(executable_.parent_path()); !synced) {
        (void)os::removeIfPresent(staged);
        return synced;
    }
    MutexLock lock(mu_);
    staged_ = digest;
    return {};
}

Status ShellUpdater::Restart(const ContextPtr& ctx) {
    if (!initialised_) return fail("updater not initialised");
    if (ctx->done()) return fail("restart cancelled");
    if (!opts_.quit) return fail("the updater cannot quit the application");
    std::optional<Sha256Digest> staged;
    bool started;
    {
        MutexLock lock(mu_);
        staged = staged_;
        started = helperStarted_;
    }
    if (!staged) return fail("no update staged");
    if (!started) {
        int lifeline = -1;
        auto spawned = os::startHelper(executable_, {kUpdaterHelperFlag, hexLower(*staged)}, lifeline);
        if (!spawned) return spawned;
        MutexLock lock(mu_);
        lifeline_ = lifeline;
        helperStarted_ = true;
    }
    opts_.quit();
    return {};
}

}  // namespace tolvera
