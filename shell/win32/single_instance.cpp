#include "single_instance.hpp"

#include <sddl.h>

#include <vector>

#include "webview2_texts.hpp"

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

// Whoever made the objects, a copy of the same user must be able to open them fully (creating an
// existing object asks for all access): an elevated copy's default access list grants only the
// administrators and the system. The access list grants the user's own SID, whatever the rights it
// runs with. The label: an object takes its maker's integrity level, and a copy at medium level may
// not write to (signal, release) an object of a higher one, so the label is lowered to medium, the
// level of a normal start; a maker may lower the label of its own objects without any privilege.
struct InstanceSecurity {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    explicit InstanceSecurity(const std::wstring& sid) {
        std::wstring sddl = L"D:(A;;GA;;;" + sid + L")S:(ML;;NW;;;ME)";
        if (!sid.empty() &&
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            attributes.lpSecurityDescriptor = descriptor;
        }
    }
    ~InstanceSecurity() {
        if (descriptor) LocalFree(descriptor);
    }
    InstanceSecurity(const InstanceSecurity&) = delete;
    InstanceSecurity& operator=(const InstanceSecurity&) = delete;
    SECURITY_ATTRIBUTES* get() { return descriptor ? &attributes : nullptr; }
};

// The objects exist but this copy may not open them: a copy started with other rights (an older
// version run as administrator) holds them.
std::string refusedText(DWORD error) {
    if (error == ERROR_ACCESS_DENIED) return kOtherRightsCopyText;
    return instanceLockFailedText(win::errorText(error));
}

// How long a later copy tries to hand over before it tells the user: the first copy signals within
// moments of taking the lock and ends within seconds of starting to quit, so this only bounds a
// first copy that hangs.
constexpr ULONGLONG kHandOverLimitMs = 30'000;
constexpr UINT kAnswerWaitMs = 5'000;
constexpr DWORD kLookAgainMs = 100;

bool taken(DWORD wait, DWORD index) { return wait == WAIT_OBJECT_0 + index || wait == WAIT_ABANDONED_0 + index; }

}  // namespace

std::wstring SingleInstance::objectName(const std::string& id) {
    return win::toWide(id).value_or(L"") + L"." + userSid();
}

Result<SingleInstance> SingleInstance::acquire(const std::string& id) {
    if (!win::toWide(id)) return fail(instanceLockFailedText("invalid single-instance identifier"));
    const std::wstring sid = userSid();
    std::wstring name = objectName(id);
    SingleInstance instance;
    instance.windowClass_ = L"tolvera.instance:" + name;
    InstanceSecurity security(sid);
    // Local\: the session's namespace.
    HANDLE lock = CreateMutexW(security.get(), FALSE, (L"Local\\" + name + L".lock").c_str());
    if (!lock) return fail(refusedText(GetLastError()));
    instance.lock_.reset(lock);
    HANDLE event = CreateEventW(security.get(), TRUE, FALSE, (L"Local\\" + name).c_str());
    if (!event) return fail(refusedText(GetLastError()));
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

Result<SingleInstance::Role> SingleInstance::handOver(UINT message, WPARAM request, DWORD waitForEndMs) {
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
            // Opened before the request goes, so that the number cannot name another process by then.
            win::UniqueHandle process;
            if (waitForEndMs > 0) {
                process.reset(OpenProcess(SYNCHRONIZE, FALSE, pid));
                if (!process) return fail(win::lastErrorText("cannot watch the running copy"));
            }
            DWORD_PTR answer = 0;
            SetLastError(ERROR_SUCCESS);
            const bool sent = SendMessageTimeoutW(first, message, request, 0, SMTO_ABORTIFHUNG, kAnswerWaitMs, &answer) != 0;
            if (sent && answer) {
                if (process && WaitForSingleObject(process.get(), waitForEndMs) != WAIT_OBJECT_0) {
                    return fail("the running copy did not end");
                }
                return Role::Later;
            }
            // Windows drops a message to a copy of higher rights that has not let it through (an
            // older version run as administrator): waiting would not help.
            if (!sent && GetLastError() == ERROR_ACCESS_DENIED) return fail(kOtherRightsCopyText);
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
