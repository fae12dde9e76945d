#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvera::test {

// Makes an entry immutable (it can be neither renamed nor removed, nor can anything in it) for
// the life of the object, or until lift(). Needs the right to set the flag and a file system that
// has it: set() says whether it took.
class ImmutableEntry {
public:
    explicit ImmutableEntry(std::filesystem::path p) : path_(std::move(p)) {}
    ~ImmutableEntry() { lift(); }
    ImmutableEntry(const ImmutableEntry&) = delete;
    ImmutableEntry& operator=(const ImmutableEntry&) = delete;
    bool set() { return (on_ = change(true)); }
    void lift() {
        if (on_) on_ = !change(false);
    }

private:
    bool change(bool immutable) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    std::filesystem::path path_;
    bool on_ = false;
};

// Points $HOME somewhere else (or unsets it) for the life of the object, and unsets
// $XDG_CONFIG_HOME, so that the desktop's own documents folder is the test home's too. Set before
// any task that reads them starts, restored after they have ended.
class HomeOverride {
public:
    explicit HomeOverride(const std::filesystem::path& home) : HomeOverride(std::optional<std::string>(home.string())) {}
    explicit HomeOverride(std::optional<std::string> value) : home_("HOME", value), config_("XDG_CONFIG_HOME", std::nullopt) {}
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    class Variable {
    public:
        Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
            if (const char* old = std::getenv(name)) saved_ = old;
            set(value);
        }
        ~Variable() { set(saved_); }
        Variable(const Variable&) = delete;
        Variable& operator=(const Variable&) = delete;

    private:
        void set(const std::optional<std::string>& value) {
            if (value) {
                ::setenv(name_, value->c_str(), 1);
            } else {
                ::unsetenv(name_);
            }
        }
        const char* name_;
        std::optional<std::string> saved_;
    };
    Variable home_, config_;
};

}  // namespace tolvera::test

#include <memory>

#include "base/crypto.hpp"
#include "bridge_routes.hpp"
#include "core/companion.hpp"
#include "support/test_support.hpp"

namespace tolvera::test {

// A companion that may use the bridges: signed in against the dev service, update gate open, one
// game process holding a real map file whose hash is an official release of ten slots.
struct BridgeWorld {
    ServiceFixture service;
    TempDir home;
    HomeOverride homeOverride{home.path()};
    std::shared_ptr<Companion> companion = newCompanion();
    std::string accountToken;
    std::filesystem::path mapPath;
    std::string mapHash;
    static constexpr const char* kAccountId = "acct-1";

    BridgeWorld() {
        std::filesystem::create_directories(home.path() / "Maps");
        mapPath = home.path() / "Maps" / "Tolvera.w3x";
        writeFile(mapPath, std::string(70'000, 'm') + "official map");
        mapHash = hexLower(sha256(readFile(mapPath)));
        accountToken = service.service().addAccount(User{"nick", kAccountId, "Player"});
        dev::addOfficialMapHash(service.service(), mapHash);

        std::lock_guard lock(companion->mu);
        companion->token = accountToken;
        companion->state.User = std::make_shared<const User>(User{"nick", kAccountId, "Player"});
        companion->state.UpdateChecked = true;
        companion->state.Processes = {GameProcess{4242, "/games/Warcraft III.exe", mapPath.string()}};
        companion->state.MapPath = mapPath.string();
        companion->state.MapHash = mapHash;
        companion->state.MapStatus = "게임 연결 준비 완료";
        companion->state.Release = std::make_shared<const MapRelease>(MapRelease{mapHash, "tolvera", "Tolvera", "1.0", 10});
    }
    ~BridgeWorld() {
        companion->stop();
        companion->joinTasks();
    }

    dev::DevService& svc() { return service.service(); }
    template <class F>
    void edit(F&& f) {
        std::lock_guard lock(companion->mu);
        f(companion->state);
    }
};

}  // namespace tolvera::test
