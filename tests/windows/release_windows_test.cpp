// The release source of the Windows program against the dev service: the Windows channel's signed
// manifest, its answer table and the download's limits.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/settings.hpp"
#include "dev_service_remote.hpp"
#include "update/release.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

using namespace wintest;

// The Linux path of a file of this test, where the dev service can read it; only under Wine.
std::optional<std::string> unixPathOf(const std::filesystem::path& file) {
    using Convert = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) return std::nullopt;
    char* unix = convert(file.c_str());
    if (!unix) return std::nullopt;
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

struct MemoryWriter : UpdateWriter {
    std::string data;
    WriteOutcome write(std::span<const std::uint8_t> bytes) override {
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {bytes.size(), std::nullopt};
    }
};

class ReleaseSourceWindows : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVERA_NEED_DEV_SERVICE();
        content.resize(300'000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);  // text: scripted answers travel as JSON
        publish("0.2.0", content);
    }
    void TearDown() override {
        // The service goes back to offering this build's own version, as it started.
        if (devServiceOrigin()) publish(settings::kVersion, "current");
    }

    void publish(const std::string& version, const std::string& bytes) {
        auto file = dir.write("release-" + version + ".exe", bytes);
        auto unix = unixPathOf(file);
        ASSERT_TRUE(unix) << "the dev service reads the release from this machine's files: needs Wine";
        ASSERT_EQ(devControl("POST", "/__dev/release", nlohmann::json{{"platform", "windows"}, {"version", version}, {"path", *unix}}).first,
                  204);
    }

    std::shared_ptr<releaseProvider> provider(UpdateProgress progress = {}) {
        auto p = std::make_shared<releaseProvider>(buildTrustKey(), std::move(progress));
        p->channel = kWindowsChannel;
        return p;
    }
    UpdateCheckRequest request() { return {settings::kVersion, "windows", "amd64"}; }

    TempFolder dir;
    std::string content;
    ContextPtr ctx = Context::background();
};

TEST_F(ReleaseSourceWindows, FindsVerifiesAndDownloadsTheWindowsReleaseWithProgress) {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    auto p = provider([&](std::int64_t w, std::int64_t t) { calls.emplace_back(w, t); });
    auto found = p->Check(ctx, request());
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->artifact.fileName, "TolveraReforgedCompanion-0.2.0-windows-amd64.exe");

    MemoryWriter out;
    auto done = p->Download(ctx, **found, out, {});
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(out.data, content);
    const auto size = static_cast<std::int64_t>(content.size());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::make_pair(std::int64_t{0}, size));
    EXPECT_EQ(calls.back(), std::make_pair(size, size));
}

TEST_F(ReleaseSourceWindows, ManifestAnswerTable) {
    const std::string path = kWindowsChannel.manifestPath;
    auto [status, good] = devControl("GET", path);
    ASSERT_EQ(status, 200);
    auto padded = [&](std::size_t total) { return good + std::string(total - good.size(), ' '); };
    struct Case {
        const char* name;
        RemoteAnswer answer;
        std::string error;  // empty: a release is found
    };
    const Case cases[] = {
        {"exactly 65536 bytes", {200, padded(65'536)}, ""},
        {"65537 bytes", {200, padded(65'537)}, "invalid release response"},
        {"302 with a location", {302, "", "text/plain", 0, *devServiceOrigin() + path}, "redirect refused"},
        {"302 without a location", {302, ""}, "release server HTTP 302"},
        {"503", {503, good}, "release server HTTP 503"},
        {"cut short", {200, good, "application/json", 0, "", true}, "invalid release response"},
    };
    auto p = provider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devScript("GET", path, c.answer, 1);
        auto r = p->Check(ctx, request());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_TRUE(*r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

TEST_F(ReleaseSourceWindows, DownloadHoldsTheBodyToTheSignedSize) {
    auto found = provider()->Check(ctx, request());
    ASSERT_TRUE(found && *found);
    const UpdateRelease release = **found;
    const std::string filePath = std::string(kReleasesPath) + release.artifact.fileName;
    const std::size_t n = content.size();
    struct Case {
        const char* name;
        RemoteAnswer answer;
        std::string error;
        std::size_t maxWritten;  // the destination never receives more than this
    };
    const Case cases[] = {
        {"one byte short", {200, content.substr(0, n - 1), "application/octet-stream"}, "download size mismatch", n},
        {"one byte long", {200, content + "x", "application/octet-stream"}, "download size mismatch", n + 1},
        {"much longer", {200, content + std::string(100'000, 'x'), "application/octet-stream"}, "download size mismatch", n + 1},
        {"404", {404, "missing"}, "download rejected", 0},
        {"302 with a location", {302, "", "text/plain", 0, *devServiceOrigin() + filePath}, "redirect refused", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devScript("GET", filePath, c.answer, 1);
        MemoryWriter out;
        auto r = provider()->Download(ctx, release, out, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_LE(out.data.size(), c.maxWritten);
    }
}

}  // namespace
}  // namespace tolvera
