#pragma once

// One running copy per user and session. The first copy holds a named event (in the session's
// namespace, named after the identifier and the user) and signals it once its hand-over window
// exists; a later copy waits for that signal, finds the window and hands its request over: show
// itself (letting it take the foreground) or quit.

#include <windows.h>

#include <string>

#include "base/error.hpp"
#include "platform/win32.hpp"

namespace tolvera::win32shell {

class SingleInstance {
public:
    enum class Role { First, Later };

    // Takes or finds the lock named after `id`.
    static Result<SingleInstance> acquire(const std::string& id);

    Role role() const { return role_; }
    // The class of the first copy's hand-over window (unique per identifier and user).
    const std::wstring& windowClass() const { return windowClass_; }
    // First copy: its hand-over window exists now, so later copies may hand over.
    void ready();
    // Later copy: hands this launch to the first copy (`request` travels as the message's
    // wParam) and returns when it has taken it; with `waitForEndMs`, only once the first copy's
    // process has ended too, or fails when it has not by then.
    Status handOver(UINT message, WPARAM request, DWORD waitForEndMs = 0) const;

private:
    SingleInstance() = default;
    win::UniqueHandle event_;
    Role role_ = Role::First;
    std::wstring windowClass_;
};

}  // namespace tolvera::win32shell
