#pragma once

// The window's own controls while it has no page: a line of text, and a button to try again when
// there is something to try. The page cannot tell these itself.

#include <windows.h>

#include <optional>

#include "page_life.hpp"

namespace tolvera::win32shell {

// The notice's text and the button that tries again, as the window's child controls.
inline constexpr int kNoticeControlId = 10;
inline constexpr int kRetryControlId = 11;

class NoticePanel {
public:
    NoticePanel() = default;
    NoticePanel(const NoticePanel&) = delete;
    NoticePanel& operator=(const NoticePanel&) = delete;
    // The controls go with their window; the font stays until the panel goes.
    ~NoticePanel();

    // Made hidden in `window`, centred in its client area.
    void create(HWND window, HINSTANCE instance);
    void tell(const std::optional<PageNotice>& notice);
    // The window moved to a screen of another scale: the text and the button take its size.
    void dpiChanged(UINT dpi);
    // Centred again, for the window's new size or scale.
    void place();
    // Whether the window's WM_COMMAND is a click on the button.
    static bool isRetryClick(WPARAM wParam);
    // The notice drawn on the page's own background (WM_CTLCOLORSTATIC), as the page would show it.
    static LRESULT colour(HDC dc, HBRUSH background);

private:
    HWND window_ = nullptr;
    HWND notice_ = nullptr;
    HWND retry_ = nullptr;
    HFONT font_ = nullptr;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
};

}  // namespace tolvera::win32shell
