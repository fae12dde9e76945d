#include "single_instance.hpp"

#include <sddl.h>

#include <vector>

namespace tolvera::win32shell {

namespace {

// The calling user's SID as text, so that two users in one session never share the lock.
std::wstring userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    win::UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return L"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return L"";
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// How long a later copy waits for the first to finish its start; the first copy signals within
// moments of taking the lock, so this only bounds a first copy that hangs.
constexpr DWORD kReadyWaitMs = 10'000;
constexpr UINT kHandOverWaitMs = 5'000;

}  // namespace

Result<SingleInstance> SingleInstance::acquire(const std::string& id) {
    auto wideId = win::toWide(id);
    if (!wideId) return fail("invalid single-instance identifier");
    std::wstring name = *wideId + L"." + userSid();
    SingleInstance instance;
    instance.windowClass_ = L"tolvera.instance:" + name;
    // Local\: the session's namespace.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + name).c_str());
    DWORD error = GetLastError();
    if (!event) return fail(win::lastErrorText("cannot take the single-instance lock"));
    instance.event_.reset(event);
    instance.role_ = error == ERROR_ALREADY_EXISTS ? Role::Later : Role::First;
    return instance;
}

void SingleInstance::ready() {
    if (event_) SetEvent(event_.get());
}

Status SingleInstance::handOver(UINT message, WPARAM request, DWORD waitForEndMs) const {
    if (WaitForSingleObject(event_.get(), kReadyWaitMs) != WAIT_OBJECT_0) {
        return fail("the running copy did not finish starting");
    }
    HWND first = FindWindowW(windowClass_.c_str(), nullptr);
    if (!first) return fail("the running copy has no hand-over window");
    DWORD pid = 0;
    GetWindowThreadProcessId(first, &pid);
    // This copy was just started by the user and may take the foreground; the running one may
    // not, unless allowed.
    AllowSetForegroundWindow(pid);
    // Opened before the request goes, so that the number cannot name another process by then.
    win::UniqueHandle process;
    if (waitForEndMs > 0) {
        process.reset(OpenProcess(SYNCHRONIZE, FALSE, pid));
        if (!process) return fail(win::lastErrorText("cannot watch the running copy"));
    }
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(first, message, request, 0, SMTO_ABORTIFHUNG, kHandOverWaitMs, &answer)) {
        return fail(win::lastErrorText("the running copy did not take the launch"));
    }
    if (process && WaitForSingleObject(process.get(), waitForEndMs) != WAIT_OBJECT_0) {
        return fail("the running copy did not end");
    }
    return {};
}

}  // namespace tolvera::win32shell
