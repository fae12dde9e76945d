#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using platform::Links;
using platform::ReadOnlyFile;

// How many of this process's descriptors are open on `file`.
int descriptorsOn(const fs::path& file) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == fs::canonical(file)) ++n;
    }
    return n;
}

std::string readAll(ReadOnlyFile& f) {
    std::string out;
    char buf[64];
    for (;;) {
        auto n = f.read(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// A read that fails is told at once with the system's reason, never tried again.
TEST(ReadOnlyFile, AFailedReadIsReported) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    struct Case {
        const char* name;
        fs::path path;
        std::function<void()> afterOpen;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder", dir.path(), [] {}, "Is a directory"},
        // A writer holds it open and has written nothing: the read would have to wait.
        {"an empty FIFO with a writer", fifo, [&] { writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); },
         "Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        auto f = ReadOnlyFile::open(c.path, Links::Refuse);
        ASSERT_TRUE(f) << c.name << ": " << f.error().text;
        c.afterOpen();
        char buf[16];
        auto n = f->read(buf, sizeof buf);
        ASSERT_FALSE(n) << c.name;
        EXPECT_EQ(n.error().text, c.reason) << c.name;
    }
    if (writer >= 0) ::close(writer);
}

TEST(ReadOnlyFile, MoveAssignmentTakesTheHandleOverAndClosesTheOldOne) {
    test::TempDir dir;
    const fs::path first = dir.path() / "first", second = dir.path() / "second";
    test::writeFile(first, "first");
    test::writeFile(second, "second");
    auto a = ReadOnlyFile::open(first, Links::Refuse);
    auto b = ReadOnlyFile::open(second, Links::Refuse);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(descriptorsOn(first), 1);

    *a = std::move(*b);
    EXPECT_EQ(descriptorsOn(first), 0);
    EXPECT_EQ(descriptorsOn(second), 1);
    EXPECT_EQ(readAll(*a), "second");
    char c = 0;
    EXPECT_FALSE(b->read(&c, 1)) << "the moved-from file still reads";

    // Assigned to itself, a file stays open.
    ReadOnlyFile& same = *a;
    *a = std::move(same);
    EXPECT_EQ(descriptorsOn(second), 1);
    EXPECT_TRUE(a->meta());
}

}  // namespace
}  // namespace tolvera
