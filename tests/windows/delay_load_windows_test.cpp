// Delay-loaded calls reach their function with every argument, and a function once resolved is
// called directly, also through an address a caller read before its first call.
#include <windows.h>
#include <delayimp.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/system_libraries_windows.hpp"

// The tests' own DLL (tests/windows/delay_test_library.c), linked through its delay-load library.
extern "C" {
__declspec(dllimport) double weighFloatingFirst(double a, double b, double c, double d, int64_t e, double f);
__declspec(dllimport) int64_t weighIntegerFirst(int64_t a, double b, int64_t c, double d, double e, int64_t f);
__declspec(dllimport) int64_t twice(int64_t a);
// The address slot that `twice` is called through, read as memory: the compiler takes a
// dllimport function's address for a constant and reuses one read of it.
extern void* volatile twiceSlot __asm__("__imp_twice");
}

namespace tolvera {
namespace {

constexpr const char* kTestLibrary = "tolvera-delay-test.dll";

// The tests' DLL lies beside the test program, not in the system's folder.
void* loadBesideTheProgram(const char* name) {
    if (_stricmp(name, kTestLibrary) != 0) return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t program[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path(program, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    path.append(kTestLibrary, kTestLibrary + std::strlen(kTestLibrary));
    return LoadLibraryExW(path.c_str(), nullptr, 0);
}

class DelayLoad : public ::testing::Test {
protected:
    void SetUp() override { platform::setSystemLibraryLoaderForTesting(loadBesideTheProgram); }
    void TearDown() override { platform::setSystemLibraryLoaderForTesting(nullptr); }
};

TEST_F(DelayLoad, FirstCallsKeepEveryArgument) {
    struct Case {
        const char* what;
        double (*call)();
    };
    // Each is its function's first call, which goes through the delay-load helper; the first
    // loads the DLL too.
    const Case cases[] = {
        {"floating-point first", [] { return weighFloatingFirst(1, 2, 3, 4, 5, 6); }},
        {"integer first", [] { return double(weighIntegerFirst(1, 2, 3, 4, 5, 6)); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), 654321.0) << c.what;
}

TEST_F(DelayLoad, SystemFunctionsTakeTheirFloatingPointArguments) {
    BSTR text = nullptr;
    ASSERT_EQ(VarBstrFromR8(1234.5, LOCALE_INVARIANT, 0, &text), S_OK);
    EXPECT_EQ(std::wstring(text, SysStringLen(text)), L"1234.5");
    SysFreeString(text);
    double power = 0;
    ASSERT_EQ(VarR8Pow(2.0, 10.0, &power), S_OK);
    EXPECT_EQ(power, 1024.0);
}

PfnDliHook programHook = nullptr;
std::atomic<int> resolutionsOfTwice{0};

FARPROC WINAPI countResolutions(unsigned notice, PDelayLoadInfo info) {
    if (notice == dliStartProcessing && info->dlp.fImportByName && std::strcmp(info->dlp.szProcName, "twice") == 0) {
        ++resolutionsOfTwice;
    }
    return programHook ? programHook(notice, info) : nullptr;
}

TEST_F(DelayLoad, ResolvedFunctionIsNotResolvedAgain) {
    programHook = __pfnDliNotifyHook2;
    __pfnDliNotifyHook2 = countResolutions;
    // What a caller keeps that reads the address before the first call, as the compiler does
    // ahead of a loop.
    int64_t (*const volatile kept)(int64_t) = &twice;
    EXPECT_EQ(kept(21), 42);
    EXPECT_EQ(kept(22), 44);
    EXPECT_EQ(twice(23), 46);
    __pfnDliNotifyHook2 = programHook;
    EXPECT_EQ(resolutionsOfTwice.load(), 1);
    // The slot holds the function's own address now.
    EXPECT_EQ(twiceSlot, reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(kTestLibrary), "twice")));
}

}  // namespace
}  // namespace tolvera
