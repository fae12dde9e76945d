#pragma once

// One running copy per user and session. The first copy is the one that holds a named mutex (in
// the session's namespace, named after the identifier and the user) for as long as it runs; it
// signals a named event once its hand-over window exists and clears it again when it starts to
// quit. A later copy waits for either: the signal, and it hands its request over to the first copy
// (show itself, letting it take the foreground, or quit); the mutex, and the first copy has
// ended, so this one is first.

#include <windows.h>

#include <string>

#include "base/error.hpp"
#include "platform/win32.hpp"

namespace tolvera::win32shell {

class SingleInstance {
public:
    enum class Role { First, Later };

    // Takes or finds the lock named after `id`. Call it on the thread that runs the program's
    // loop: the lock is that thread's until the object goes. Both objects grant the user alone,
    // whatever the rights of the copy that made them, so that a normal start reaches a copy run
    // as administrator and the other way round. Errors are for the user (Korean).
    static Result<SingleInstance> acquire(const std::string& id);
    // The name of the objects of `id` (without the namespace): the identifier and the user.
    static std::wstring objectName(const std::string& id);
    SingleInstance(SingleInstance&&) noexcept = default;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }
    // The class of the first copy's hand-over window (unique per identifier and user).
    const std::wstring& windowClass() const { return windowClass_; }
    // The lock and the signal themselves (their security is read back by the tests).
    HANDLE lockHandle() const { return lock_.get(); }
    HANDLE readyHandle() const { return ready_.get(); }
    // First copy: its hand-over window exists now, so later copies may hand over.
    void ready();
    // First copy: it is quitting; a copy started from now on waits for it to end and takes over.
    void leaving();
    // Later copy: hands this launch to the first copy (`request` travels as the message's wParam).
    // Later: the first copy has taken it (with `waitForEndMs`, and its process has ended too, or
    // this fails when it has not by then); First: the first copy ended meanwhile and this copy
    // holds the lock now. A first copy that Windows keeps this one from reaching (other rights) is
    // told as such.
    Result<Role> handOver(UINT message, WPARAM request, DWORD waitForEndMs = 0);

private:
    SingleInstance() = default;
    void becomeFirst();

    win::UniqueHandle lock_;
    win::UniqueHandle ready_;
    Role role_ = Role::Later;
    std::wstring windowClass_;
};

}  // namespace tolvera::win32shell
