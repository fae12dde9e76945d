#include <gtest/gtest.h>

#include "support/update_test_support.hpp"

namespace tolvera {
namespace {

using test::readFile;

std::optional<int> runTool(const std::vector<std::string>& args, const std::filesystem::path& out) {
    pid_t pid = test::spawnProcess(TOLVERA_RELEASE_TOOL, args, {}, out);
    return pid > 0 ? test::waitExit(pid, std::chrono::seconds(30)) : std::nullopt;
}

TEST(ReleaseTool, MakesAKeyAndSignsReleasesThatTheProgramAccepts) {
    test::TempDir dir;
    auto key = dir.path() / "release-key.pem";
    auto out = dir.path() / "out.txt";
    ASSERT_EQ(runTool({"keygen", key.string()}, out), 0);
    const std::string publicHex = readFile(out).substr(0, 64);
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An existing key is never overwritten.
    const std::string pem = readFile(key);
    EXPECT_EQ(runTool({"keygen", key.string()}, dir.path() / "again.txt"), 1);
    EXPECT_EQ(readFile(key), pem);

    auto exe = dir.path() / "program";
    test::writeFile(exe, test::releaseBytes(70'000));
    auto publish = dir.path() / "publish";
    for (const ReleaseChannel* channel : {&kLinuxChannel, &kWindowsChannel}) {
        SCOPED_TRACE(channel->platform);
        ASSERT_EQ(runTool({"sign", key.string(), channel->platform, "1.4.2", exe.string(), publish.string()},
                          dir.path() / "sign.txt"),
                  0);
        auto file = publish / releaseFileName(*channel, "1.4.2");
        EXPECT_EQ(readFile(file), readFile(exe));
        auto answer = readFile(publish / std::filesystem::path(channel->manifestPath).filename());
        auto m = decodeManifest(answer, *hexDecode(publicHex), *channel);
        ASSERT_TRUE(m) << m.error().text;
        EXPECT_EQ(m->Version, "1.4.2");
        EXPECT_EQ(m->SHA256, hexLower(sha256(readFile(exe))));
        // Signed with this key, not the build's trust key.
        auto other = decodeManifest(answer, buildTrustKey(), *channel);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().text, "release signature invalid");
    }
    EXPECT_EQ(runTool({"sign", key.string(), "linux", "1.4", exe.string(), publish.string()}, out), 1);
    EXPECT_EQ(runTool({"sign", key.string(), "macos", "1.4.2", exe.string(), publish.string()}, out), 2);
}

}  // namespace
}  // namespace tolvera
