#include "notice_panel.hpp"

#include <algorithm>

#include "dpi.hpp"
#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

// The notice's text colour on the page's background, and its size in logical pixels.
constexpr COLORREF kNoticeTextColour = RGB(0xE6, 0xEE, 0xEE);
constexpr int kNoticeWidth = 560;
constexpr int kNoticeHeight = 180;
constexpr int kRetryWidth = 120;
constexpr int kRetryHeight = 32;
constexpr int kNoticeFontHeight = 15;

}  // namespace

NoticePanel::~NoticePanel() {
    if (font_) DeleteObject(font_);
}

void NoticePanel::create(HWND window, HINSTANCE instance) {
    window_ = window;
    notice_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | SS_CENTER | SS_NOPREFIX, 0, 0, 0, 0, window_,
                              reinterpret_cast<HMENU>(INT_PTR(kNoticeControlId)), instance, nullptr);
    retry_ = CreateWindowExW(0, L"BUTTON", win::toWide(kRetryText).value_or(L"").c_str(),
                             WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, window_,
                             reinterpret_cast<HMENU>(INT_PTR(kRetryControlId)), instance, nullptr);
    dpiChanged(GetDpiForWindow(window_));
}

void NoticePanel::dpiChanged(UINT dpi) {
    dpi_ = dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
    dpi = dpi_;
    HFONT font = nullptr;
    NONCLIENTMETRICSW metrics{sizeof metrics};
    if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        metrics.lfMessageFont.lfHeight = -scaled(kNoticeFontHeight, dpi);
        font = CreateFontIndirectW(&metrics.lfMessageFont);
    }
    if (font) {
        for (HWND control : {notice_, retry_}) {
            if (control) SendMessageW(control, WM_SETFONT, WPARAM(font), TRUE);
        }
        // The controls hold the new font now; the old one may go.
        if (font_) DeleteObject(font_);
        font_ = font;
    }
    place();
}

void NoticePanel::tell(const std::optional<PageNotice>& notice) {
    if (!notice_ || !retry_) return;
    SetWindowTextW(notice_, notice ? win::toWide(notice->text).value_or(L"").c_str() : L"");
    ShowWindow(notice_, notice ? SW_SHOWNA : SW_HIDE);
    ShowWindow(retry_, notice && notice->retry ? SW_SHOWNA : SW_HIDE);
    InvalidateRect(window_, nullptr, TRUE);
}

void NoticePanel::place() {
    if (!notice_ || !retry_) return;
    RECT client;
    GetClientRect(window_, &client);
    UINT dpi = dpi_;
    int w = std::min<int>(scaled(kNoticeWidth, dpi), client.right - client.left);
    int h = scaled(kNoticeHeight, dpi);
    int x = (client.right - client.left - w) / 2;
    int y = std::max<int>(0, (client.bottom - client.top) / 2 - h);
    SetWindowPos(notice_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    int bw = scaled(kRetryWidth, dpi), bh = scaled(kRetryHeight, dpi);
    SetWindowPos(retry_, nullptr, (client.right - client.left - bw) / 2, y + h + scaled(12, dpi), bw, bh,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

bool NoticePanel::isRetryClick(WPARAM wParam) { return LOWORD(wParam) == kRetryControlId && HIWORD(wParam) == BN_CLICKED; }

LRESULT NoticePanel::colour(HDC dc, HBRUSH background) {
    SetTextColor(dc, kNoticeTextColour);
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(background);
}

}  // namespace tolvera::win32shell
