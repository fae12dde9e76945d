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

// How long a later copy tries to hand over before it tells the user: the first copy signals within
// moments of taking the lock and ends within seconds of starting to quit, so this only bounds a
// first copy that hangs.
constexpr ULONGLONG kHandOverLimitMs = 30'000;
constexpr UINT kAnswerWaitMs = 5'000;
constexpr DWORD kLookAgainMs = 100;

bool taken(DWORD wait, DWORD index) { return wait == WAIT_OBJECT_0 + index || wait == WAIT_ABANDONED_0 + index; }

}  // namespace

Result<SingleInstance> SingleInstance::acquire(const std::string& id) {
    auto wideId = win::toWide(id);
    if (!wideId) return fail("invalid single-instance identifier");
    std::wstring name = *wideId + L"." + userSid();
    SingleInstance instance;
    instance.windowClass_ = L"tolvera.instance:" + name;
    // Local\: the session's namespace.
    HANDLE lock = CreateMutexW(nullptr, FALSE, (L"Local\\" + name + L".lock").c_str());
    if (!lock) return fail(win::lastErrorText("cannot take the single-instance lock"));
    instance.lock_.reset(lock);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + name).c_str());
    if (!event) return fail(win::lastErrorText("cannot take the single-instance lock"));
    instance.ready_.reset(event);
    // Abandoned: a first copy ended without letting go; the lock is this copy's all the same.
    if (taken(WaitForSingleObject(lock, 0), 0)) instance.becomeFirst();
    return instance;
}

SingleInstance::~SingleInstance() {
    if (role_ == Role::First && lock_) {
        if (ready_) ResetEvent(ready_.get());
        ReleaseMutex(lock_.get());
    }
}

void SingleInstance::becomeFirst() {
    role_ = Role::First;
    // A first copy that ended without clearing its signal left it set.
    ResetEvent(ready_.get());
}

void SingleInstance::ready() {
    if (ready_) SetEvent(ready_.get());
}

void SingleInstance::leaving() {
    if (ready_) ResetEvent(ready_.get());
}

Result<SingleInstance::Role> SingleInstance::handOver(UINT message) {
    const ULONGLONG until = GetTickCount64() + kHandOverLimitMs;
    for (ULONGLONG now; (now = GetTickCount64()) < until;) {
        HANDLE waits[] = {lock_.get(), ready_.get()};
        DWORD got = WaitForMultipleObjects(2, waits, FALSE, DWORD(until - now));
        if (taken(got, 0)) {
            becomeFirst();
            return Role::First;
        }
        if (got == WAIT_TIMEOUT) break;
        if (got != WAIT_OBJECT_0 + 1) return fail(win::lastErrorText("cannot wait for the running copy"));
        if (HWND first = FindWindowW(windowClass_.c_str(), nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            // This copy was just started by the user and may take the foreground; the running one
            // may not, unless allowed.
            AllowSetForegroundWindow(pid);
            DWORD_PTR answer = 0;
            if (SendMessageTimeoutW(first, message, 0, 0, SMTO_ABORTIFHUNG, kAnswerWaitMs, &answer) && answer) {
                return Role::Later;
            }
        }
        // Signalled but not taking launches: it has just started to quit. Its end frees the lock.
        if (taken(WaitForSingleObject(lock_.get(), kLookAgainMs), 0)) {
            becomeFirst();
            return Role::First;
        }
    }
    return fail("the running copy did not take the launch");
}

}  // namespace tolvera::win32shell
