#pragma once

// What the user reads when the Windows program cannot start (no apartment for the web view, a
// running copy that does not answer or cannot be reached, any other failure at start), why the
// window has no page (no runtime, one too old, a creation that failed), or that its page keeps
// failing, and the oldest runtime the shell accepts.

#include <string>

namespace tolvera::win32shell {

// Release of the runtime that has every interface the shell needs (TrySuspend, the browser
// accelerator key setting, the background colour); newer ones (the memory target) are optional.
inline constexpr const wchar_t* kMinimumRuntimeVersion = L"97.0.1072.54";

inline constexpr const char* kRuntimeMissingText =
    "톨베라 리포지드의 화면을 보려면 Microsoft Edge WebView2 런타임이 필요하지만, 이 컴퓨터에서 찾지 못했습니다.\n\n"
    "https://developer.microsoft.com/microsoft-edge/webview2/ 에서 Evergreen Bootstrapper를 내려받아 설치하세요. "
    "인터넷 연결이 없거나 Bootstrapper가 실패하면 같은 곳의 Evergreen Standalone Installer를 설치하세요. "
    "설치한 뒤 \"다시 시도\"를 누르세요. 맵의 저장과 불러오기는 그동안에도 계속됩니다.";

// The loader that travels inside the program could not be put on disk or loaded; `detail` says why.
inline std::string loaderUnavailableText(const std::string& detail) {
    return "웹 화면 구성 요소(WebView2Loader.dll)를 준비하지 못했습니다: " + detail +
           "\n\n%LOCALAPPDATA% 폴더에 쓸 수 있는지 확인하고, 그래도 안 되면 프로그램을 다시 내려받아 실행하세요.";
}

inline std::string runtimeTooOldText(const std::string& version) {
    return "설치된 Microsoft Edge WebView2 런타임(버전 " + version +
           ")이 너무 오래되었습니다.\n\nWindows 업데이트를 실행하거나 "
           "https://developer.microsoft.com/microsoft-edge/webview2/ 에서 최신 런타임을 설치한 뒤 "
           "\"다시 시도\"를 누르세요.";
}

// The web view's environment or controller could not be created; `detail` is the system's text of
// the result the runtime gave.
inline std::string webViewFailedText(const std::string& detail) {
    return "웹 화면을 만들지 못했습니다: " + detail +
           "\n\n\"다시 시도\"를 누르세요. 그래도 안 되면 Microsoft Edge WebView2 런타임을 다시 설치하세요. "
           "맵의 저장과 불러오기는 그동안에도 계속됩니다.";
}

// The runtime may not write the web view's profile folder (E_ACCESSDENIED): a reinstall would not
// change that, the folder's rights would.
inline std::string userDataFolderDeniedText(const std::string& folder) {
    return "웹 화면의 데이터 폴더에 쓸 수 없습니다:\n" + folder +
           "\n\n이 폴더(또는 그 위의 폴더)가 읽기 전용이거나 보안 프로그램이 막고 있는지 확인한 뒤 \"다시 시도\"를 누르세요.";
}

// Creation did not finish in time, also after the retries.
inline constexpr const char* kCreationTimedOutText =
    "웹 화면을 만드는 데 너무 오래 걸립니다. WebView2 런타임이 업데이트 중일 수 있습니다.\n\n"
    "잠시 뒤 \"다시 시도\"를 누르세요. 맵의 저장과 불러오기는 그동안에도 계속됩니다.";

// Shown in the window while the page is being made, when that takes longer than a moment.
inline constexpr const char* kLoadingText = "불러오는 중…";

// The button under a failure that tries to make the page again.
inline constexpr const char* kRetryText = "다시 시도";

// A copy of the program runs already but takes no launches (it hangs).
inline constexpr const char* kRunningCopyNotAnsweringText =
    "톨베라 리포지드가 이미 실행 중이지만 응답하지 않습니다.\n\n작업 관리자에서 톨베라 리포지드를 끝낸 뒤 다시 실행하세요.";

// A copy of the program runs with other rights (as administrator, or this one is) and Windows keeps
// the two apart: the running one can be neither reached nor replaced from here.
inline constexpr const char* kOtherRightsCopyText =
    "톨베라 리포지드가 다른 권한(관리자 권한 등)으로 이미 실행 중이라 연결할 수 없습니다.\n\n"
    "알림 영역의 톨베라 리포지드를 완전히 종료하거나 작업 관리자에서 끝낸 뒤, 관리자 권한 없이 다시 실행하세요.";

// The single-instance objects could not be made or opened; `detail` is the system's text.
inline std::string instanceLockFailedText(const std::string& detail) {
    return "실행 중인 톨베라 리포지드를 확인하지 못했습니다: " + detail + "\n\n컴퓨터를 다시 시작한 뒤 프로그램을 다시 실행하세요.";
}

// Any other failure that ends the program at start (the window, the updater, the event loop);
// `detail` names it.
inline std::string startFailedText(const std::string& detail) {
    return "톨베라 리포지드를 시작하지 못했습니다: " + detail +
           "\n\n프로그램을 다시 실행하세요. 그래도 안 되면 프로그램을 다시 설치하세요.";
}

// The page failed again and again and is no longer brought back.
inline constexpr const char* kPageKeepsFailingText =
    "톨베라 리포지드의 화면이 계속 멈춰서 더는 다시 불러오지 않습니다.\n\n"
    "트레이 메뉴의 \"완전히 종료\"로 프로그램을 끝낸 뒤 다시 실행하세요.";

// The UI thread could not enter the apartment that the web view needs; `detail` is the system's
// text of the result.
inline std::string apartmentFailedText(const std::string& detail) {
    return "톨베라 리포지드의 창을 준비하지 못했습니다: " + detail + "\n\n컴퓨터를 다시 시작한 뒤 프로그램을 다시 실행하세요.";
}

}  // namespace tolvera::win32shell
