// tolvera-release-tool: makes signing keys and signed releases.
//
//   tolvera-release-tool keygen PRIVATE_KEY_FILE
//       writes a new Ed25519 private key (PEM, readable by its owner only; an existing file is
//       never overwritten) and prints its public half as 64 hex digits, the build's trust key.
//   tolvera-release-tool public-key PRIVATE_KEY_FILE
//       prints the public half of a private key as 64 hex digits.
//   tolvera-release-tool sign PRIVATE_KEY_FILE windows|linux VERSION EXECUTABLE OUT_DIR
//       copies EXECUTABLE to OUT_DIR under its release file name and writes the signed manifest
//       answer next to it (current.json for windows, current-linux-amd64.json for linux).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "release_signing.hpp"
#include "update/release.hpp"

namespace fs = std::filesystem;
using namespace tolvera;
using release_signing::SigningKey;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tolvera-release-tool keygen PRIVATE_KEY_FILE\n"
                 "       tolvera-release-tool public-key PRIVATE_KEY_FILE\n"
                 "       tolvera-release-tool sign PRIVATE_KEY_FILE windows|linux VERSION EXECUTABLE OUT_DIR\n");
    return 2;
}

int failWith(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int keygen(const fs::path& out) {
    auto key = SigningKey::generate();
    if (!key) return failWith(key.error().text);
    auto pem = key->privatePem();
    if (!pem) return failWith(pem.error().text);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failWith("cannot create " + out.string() + " (it must not exist yet)");
    bool ok = ::write(fd, pem->data(), pem->size()) == static_cast<ssize_t>(pem->size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return failWith("cannot write " + out.string());
    std::printf("%s\n", hexLower(key->publicKey()).c_str());
    return 0;
}

int publicKey(const fs::path& keyFile) {
    auto key = SigningKey::loadPem(keyFile);
    if (!key) return failWith(key.error().text);
    std::printf("%s\n", hexLower(key->publicKey()).c_str());
    return 0;
}

// Writes `content` to `target` through a temporary file in the same folder.
bool writeAtomically(const fs::path& target, const std::string& content) {
    fs::path tmp = target;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    return !ec;
}

int sign(const fs::path& keyFile, const std::string& platform, const std::string& version, const fs::path& exe,
         const fs::path& outDir) {
    const ReleaseChannel* channel = platform == "windows" ? &kWindowsChannel
                                    : platform == "linux" ? &kLinuxChannel
                                                          : nullptr;
    if (!channel) return usage();
    if (!parseVersion(version)) return failWith("version must be three numbers such as 1.2.3");
    auto key = SigningKey::loadPem(keyFile);
    if (!key) return failWith(key.error().text);

    std::ifstream in(exe, std::ios::binary);
    if (!in) return failWith("cannot read " + exe.string());
    std::error_code ec;
    fs::create_directories(outDir, ec);
    const std::string fileName = releaseFileName(*channel, version);
    fs::path copyTmp = outDir / (fileName + ".tmp");
    std::ofstream copy(copyTmp, std::ios::binary | std::ios::trunc);
    Sha256 sha;
    std::int64_t size = 0;
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        sha.update(buf.data(), static_cast<std::size_t>(in.gcount()));
        copy.write(buf.data(), in.gcount());
        size += in.gcount();
    }
    copy.flush();
    if (!copy || in.bad()) return failWith("cannot copy " + exe.string());
    copy.close();
    if (size < 1 || size > kMaxReleaseBytes) {
        fs::remove(copyTmp, ec);
        return failWith("a release file holds 1 to 268435456 bytes");
    }
    fs::rename(copyTmp, outDir / fileName, ec);
    if (ec) return failWith("cannot write " + (outDir / fileName).string());

    auto m = release_signing::describeRelease(*key, *channel, version, sha.finish(), size);
    std::string envelope = release_signing::envelopeJson(*key, release_signing::manifestJson(m));
    fs::path manifestFile = outDir / fs::path(channel->manifestPath).filename();
    if (!writeAtomically(manifestFile, envelope)) return failWith("cannot write " + manifestFile.string());
    std::printf("%s\n%s\n", (outDir / fileName).c_str(), manifestFile.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if (args.size() == 2 && args[0] == "public-key") return publicKey(args[1]);
    if (args.size() == 6 && args[0] == "sign") return sign(args[1], args[2], args[3], args[4], args[5]);
    return usage();
}
