// The updater's files beside a program whose name is not ASCII (a player may rename the file he
// downloaded, in Korean).
#include <gtest/gtest.h>

#include "base/settings.hpp"
#include "update/release.hpp"
#include "updater/shell_updater.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

TEST(UpdaterNamesWindows, TheStagedReleaseIsNamedAfterAKoreanProgramName) {
    wintest::TempFolder dir;
    const auto exe = dir.path() / wintest::pathFromUtf8("홍길동") / wintest::pathFromUtf8("톨베라 리포지드.exe");
    UpdaterOptions options;
    options.currentVersion = settings::kVersion;
    options.providers = {std::make_shared<releaseProvider>(buildTrustKey(), nullptr)};
    options.publicKey = buildTrustKey();
    options.executable = exe;
    ShellUpdater updater;
    auto ready = updater.Init(std::move(options));
    ASSERT_TRUE(ready) << ready.error().text;
    EXPECT_EQ(wintest::utf8(updater.stagedPath()), wintest::utf8(exe.parent_path()) + "\\.톨베라 리포지드.exe.staged");
}

}  // namespace
}  // namespace tolvera
