#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/browser.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

// Puts a stand-in "xdg-open" first on PATH for one test, and restores PATH after it.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", dir.path().c_str(), 1);
    }
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

    void installOpener(const std::string& script) {
        auto p = dir.path() / "xdg-open";
        test::writeFile(p, "#!/bin/sh\n" + script);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }

    static bool noChildLeft() {
        int status = 0;
        return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
    }

    test::TempDir dir;

private:
    std::string savedPath_;
};

TEST_F(BrowserTest, PassesTheUrlAsOneArgumentWithoutAShell) {
    auto out = dir.path() / "args";
    auto marker = dir.path() / "ran";
    installOpener("printf '%s\\n' \"$#\" \"$1\" > '" + out.string() + "'\n");
    const std::string url = "https://h.test/p?a=1&b=$(touch " + marker.string() + ")`touch " + marker.string() +
                            "`;touch " + marker.string() + "|x 'q\" z";
    ASSERT_TRUE(openSystemBrowser(url));
    EXPECT_EQ(test::readFile(out), "1\n" + url + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(noChildLeft());
}

TEST_F(BrowserTest, ReportsFailures) {
    // Not on PATH at all.
    EXPECT_FALSE(openSystemBrowser("https://h.test/"));
    // Started but unable to open anything.
    installOpener("exit 3\n");
    auto r = openSystemBrowser("https://h.test/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "browser could not be opened");
    // Killed by a signal.
    installOpener("kill -9 $$\n");
    EXPECT_FALSE(openSystemBrowser("https://h.test/"));
    EXPECT_TRUE(noChildLeft());
}

// Options, files and other schemes would make the opener start something other than a browser.
TEST_F(BrowserTest, OpensOnlyWebAddresses) {
    auto ran = dir.path() / "ran";
    installOpener(": > '" + ran.string() + "'\n");
    for (const char* url : {"--help", "", "/usr/bin/xterm", "file:///etc/passwd", "javascript:alert(1)", "http:/h"}) {
        EXPECT_FALSE(openSystemBrowser(url)) << url;
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(openSystemBrowser("HTTP://h.test/"));
    EXPECT_TRUE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace tolvera
