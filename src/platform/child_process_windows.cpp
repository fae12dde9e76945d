#include "platform/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "platform/win32.hpp"

namespace tolvera {
namespace {

using win::UniqueHandle;

// Milliseconds until the context's deadline (rounded up), INFINITE without one.
DWORD waitTimeout(const Context& ctx) {
    auto left = ctx.remaining();
    if (!left) return INFINITE;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

// A pipe for the child's standard output: the read end is overlapped (so one thread can wait for
// output, exit and cancellation at once) and stays in this process; the write end is inheritable.
struct OutputPipe {
    UniqueHandle read, write;
};

bool makeOutputPipe(OutputPipe& pipe) {
    static std::atomic<unsigned> serial{0};
    std::wstring name = L"\\\\.\\pipe\\tolvera-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64());
    pipe.read.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     0, 65536, 0, nullptr));
    if (!pipe.read) return false;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    pipe.write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(pipe.write);
}

// Ends the child and waits until it is gone, so no child outlives the call.
void stopChild(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
}

}  // namespace

Result<ChildOutput> runChild(const ContextPtr& ctx, const std::string& program,
                             const std::vector<std::string>& args, const ChildOptions& options) {
    if (ctx->done()) return fail(kChildStopped);

    auto wideProgram = win::toWide(program);
    if (!wideProgram || wideProgram->empty() || wideProgram->find(L'"') != std::wstring::npos)
        return fail(kChildStartFailed);
    std::vector<std::wstring> wideArgs;
    for (const auto& a : args) {
        auto w = win::toWide(a);
        if (!w) return fail(kChildStartFailed);
        wideArgs.push_back(std::move(*w));
    }
    std::wstring commandLine = win::windowsCommandLine(*wideProgram, wideArgs);

    OutputPipe out;
    if (!makeOutputPipe(out)) return fail(kChildStartFailed);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // An empty standard input and a discarded standard error.
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return fail(kChildStartFailed);

    // Only these two handles go to the child, so handles that other threads are passing to their
    // own children at the same moment never leak into this one (and never hold its pipe open).
    HANDLE inherited[] = {out.write.get(), nul.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<std::byte> attrBuffer(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(kChildStartFailed);
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return fail(kChildStartFailed);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out.write.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(wideProgram->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
    out.write.reset();
    nul.reset();
    if (!started) return fail(kChildStartFailed);
    UniqueHandle process(pi.hProcess);
    CloseHandle(pi.hThread);

    // From here on the child is always waited for before returning.
    UniqueHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake || !readDone) {
        stopChild(process.get());
        return fail(kChildStartFailed);
    }
    auto hook = ctx->onCancel([h = wake.get()] { SetEvent(h); });

    ChildOutput result;
    const char* failure = nullptr;
    bool outputOpen = true;
    bool readPending = false;
    OVERLAPPED ov{};
    ov.hEvent = readDone.get();
    std::string buf(65536, '\0');

    while (!failure) {
        if (outputOpen && !readPending) {
            ResetEvent(readDone.get());
            DWORD got = 0;
            if (ReadFile(out.read.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, &ov)) {
                // Completed at once; the event is set as well, so take the bytes on the next round.
                readPending = true;
            } else if (GetLastError() == ERROR_IO_PENDING) {
                readPending = true;
            } else {
                outputOpen = false;  // broken pipe: every writer has closed
            }
        }
        HANDLE waits[2] = {wake.get(), outputOpen ? readDone.get() : process.get()};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, waitTimeout(*ctx));
        if (w == WAIT_OBJECT_0 || w == WAIT_TIMEOUT || w == WAIT_FAILED || ctx->done()) {
            failure = kChildStopped;
            break;
        }
        if (!outputOpen) break;  // the child has ended
        DWORD got = 0;
        readPending = false;
        if (GetOverlappedResult(out.read.get(), &ov, &got, FALSE)) {
            if (result.out.size() + got > options.maxOutput) {
                failure = kChildOutputTooLarge;
                break;
            }
            result.out.append(buf.data(), got);
        } else {
            outputOpen = false;
        }
    }
    hook.reset();

    if (readPending) {
        CancelIoEx(out.read.get(), &ov);
        DWORD ignored = 0;
        GetOverlappedResult(out.read.get(), &ov, &ignored, TRUE);
    }
    if (failure) {
        stopChild(process.get());
        return fail(failure);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return fail(kChildStopped);
    result.exitStatus = static_cast<int>(code);
    return result;
}

Result<std::string> ownExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail("own executable not found");
        if (n < buf.size()) {
            buf.resize(n);
            return win::toUtf8(buf);
        }
        if (buf.size() >= 32768) return fail("own executable not found");
        buf.resize(buf.size() * 2);
    }
}

}  // namespace tolvera
