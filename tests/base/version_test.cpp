#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/settings.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

const std::string kSource = TOLVERA_SOURCE_DIR;

// The version's one home: project() in the top CMakeLists.txt.
std::string projectVersion() {
    std::smatch m;
    std::string top = test::readFile(kSource + "/CMakeLists.txt");
    if (!std::regex_search(top, m, std::regex(R"(project\(TolveraReforgedCompanion VERSION ([0-9]+\.[0-9]+\.[0-9]+) )")))
        return {};
    return m[1];
}

TEST(Version, EveryPlaceThatNamesAVersionNamesTheProjects) {
    const std::string version = projectVersion();
    ASSERT_FALSE(version.empty()) << "no project version in CMakeLists.txt";
    EXPECT_EQ(settings::kVersion, version) << "the program as compiled";

    // The page's package is private and needs no version; one written there would fall behind.
    auto package = nlohmann::json::parse(test::readFile(kSource + "/frontend/package.json"));
    EXPECT_EQ(package.value("version", version), version) << "frontend/package.json";
    auto lock = nlohmann::json::parse(test::readFile(kSource + "/frontend/package-lock.json"));
    EXPECT_EQ(lock.value("version", version), version) << "frontend/package-lock.json";
    EXPECT_EQ(lock["packages"][""].value("version", version), version) << "frontend/package-lock.json";

    // The version block takes the version the build defines; a literal there is a second copy.
    std::string rc = test::readFile(kSource + "/resources/tolvera.rc");
    std::smatch m;
    for (auto it = rc.cbegin(); std::regex_search(it, rc.cend(), m, std::regex(R"("([0-9]+\.[0-9]+\.[0-9]+)\")"));
         it = m[0].second)
        EXPECT_EQ(m[1], version) << "resources/tolvera.rc";
}

// A build folder that holds a version from an earlier configuration (or a version given on the
// command line) builds the project's version all the same, and says that it ignored the other.
TEST(Version, AKeptBuildFolderTakesTheProjectsVersion) {
    test::TempDir dir;
    const std::string out = (dir.path() / "out").string();
    std::string cmd = std::string("'") + TOLVERA_CMAKE_COMMAND + "' -S '" + kSource + "' -B '" + (dir.path() / "b").string() +
                      "' -G Ninja -DTOLVERA_VERSION=0.0.1 -DTOLVERA_BUILD_TESTS=OFF -DTOLVERA_BUILD_BENCH=OFF"
                      " -DTOLVERA_BUILD_SHELL=OFF -DTOLVERA_STAND_IN_PAGE=ON >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string output = test::readFile(out);
    ASSERT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << output;
    std::string settings = test::readFile(dir.path() / "b/generated/base/settings.hpp");
    EXPECT_NE(settings.find("kVersion = \"" + projectVersion() + "\""), std::string::npos) << settings;
    EXPECT_NE(output.find("TOLVERA_VERSION=0.0.1 is ignored"), std::string::npos) << output;
}

}  // namespace
}  // namespace tolvera
