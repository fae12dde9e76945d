#pragma once

// One running copy per user and session. The first copy is the one that holds a named mutex (in
// the session's namespace, named after the identifier and the user) for as long as it runs; it
// signals a named event once its hand-over window exists and clears it again when it starts to
// quit. A later copy waits for either: the signal, and it asks the first copy to show itself,
// letting it take the foreground; the mutex, and the first copy has ended, so this one is first.

#include <windows.h>

#include <string>

#include "base/error.hpp"
#include "platform/win32.hpp"

namespace tolvera::win32shell {

class SingleInstance {
public:
    enum class Role { First, Later };

    // Takes or finds the lock named after `id`. Call it on the thread that runs the program's
    // loop: the lock is that thread's until the object goes.
    static Result<SingleInstance> acquire(const std::string& id);
    SingleInstance(SingleInstance&&) noexcept = default;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }
    // The class of the first copy's hand-over window (unique per identifier and user).
    const std::wstring& windowClass() const { return windowClass_; }
    // First copy: its hand-over window exists now, so later copies may hand over.
    void ready();
    // First copy: it is quitting; a copy started from now on waits for it to end and takes over.
    void leaving();
    // Later copy: hands this launch to the first copy. Later: the first copy has taken it; First:
    // the first copy ended meanwhile and this copy holds the lock now.
    Result<Role> handOver(UINT message);

private:
    SingleInstance() = default;
    void becomeFirst();

    win::UniqueHandle lock_;
    win::UniqueHandle ready_;
    Role role_ = Role::Later;
    std::wstring windowClass_;
};

}  // namespace tolvera::win32shell
