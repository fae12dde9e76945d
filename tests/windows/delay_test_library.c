/* A DLL of the tests' own, delay-loaded as the system's libraries are. Its functions take
 * floating-point and integer arguments mixed so that, between them, every argument register of the
 * x64 convention and the stack carry a value, each weighed by its own power of ten: a value lost on
 * the way shows as a wrong digit. */
#include <stdint.h>

/* XMM0-XMM3, then the stack. */
__declspec(dllexport) double weighFloatingFirst(double a, double b, double c, double d, int64_t e, double f) {
    return a + 10 * b + 100 * c + 1000 * d + 10000 * (double)e + 100000 * f;
}

/* RCX, XMM1, R8, XMM3, then the stack. */
__declspec(dllexport) int64_t weighIntegerFirst(int64_t a, double b, int64_t c, double d, double e, int64_t f) {
    return a + 10 * (int64_t)b + 100 * c + 1000 * (int64_t)d + 10000 * (int64_t)e + 100000 * f;
}

/* For the test that counts resolutions: called only there. */
__declspec(dllexport) int64_t twice(int64_t a) { return 2 * a; }
