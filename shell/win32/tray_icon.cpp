/*
 * Shows a window's notification-area icon and turns the messages that window receives into handler
 * calls. create() keeps the window, message, icon and tooltip, so readd() can repeat the add. The
 * owner passes its tray message to event(), which runs the click handler or opens the menu; the
 * choice returns as WM_COMMAND, for command().
 */
#include "tray_icon.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>
#include <iterator>

#include "platform/win32.hpp"

namespace tolvera::win32shell {

namespace {

// The window and id together identify the icon, so adding, versioning and deleting must all use
// this pair.
NOTIFYICONDATAW iconOf(HWND owner) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = kTrayIconId;
    return data;
}

}  // namespace

TrayIcon::~TrayIcon() {
    if (menu_) DestroyMenu(menu_);
}

Status TrayIcon::create(HWND owner, UINT message, HICON icon, std::wstring tooltip) {
    owner_ = owner;
    message_ = message;
    icon_ = icon;
    tooltip_ = std::move(tooltip);
    return add();
}

void TrayIcon::setMenu(std::vector<TrayMenuItem> items) {
    items_ = std::move(items);
    if (menu_) DestroyMenu(menu_);
    menu_ = CreatePopupMenu();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].text.empty()) {
            AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
        } else {
            // Separators use up a position too: with one at index 1, the item at index 2 gets 102,
            // and command() subtracts 100 again.
            AppendMenuW(menu_, MF_STRING, kFirstMenuCommand + i, win::toWide(items_[i].text).value_or(L"").c_str());
        }
    }
}

Status TrayIcon::add() {
    auto d = iconOf(owner_);
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    d.uCallbackMessage = message_;
    d.hIcon = icon_;
    // Cuts a long tooltip; the zeroed structure keeps the final terminator.
    wcsncpy(d.szTip, tooltip_.c_str(), std::size(d.szTip) - 1);
    if (!Shell_NotifyIconW(NIM_ADD, &d)) return fail("cannot add the notification-area icon");
    // Version 4 puts the event in lParam's low word and the coordinates in wParam, as event()
    // reads them.
    d.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &d);
    return {};
}

void TrayIcon::readd() {
    // The new taskbar may still hold this icon (a stale one, which refuses a second add): take it
    // away first, then add it afresh.
    remove();
    (void)add();
}

void TrayIcon::remove() {
    if (!icon_) return;
    auto d = iconOf(owner_);
    Shell_NotifyIconW(NIM_DELETE, &d);
}

void TrayIcon::event(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(lParam)) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
        if (click_) click_();
        break;
    case WM_CONTEXTMENU:
        if (!menu_) break;
        // The menu closes when the user clicks elsewhere only if its window is in front.
        SetForegroundWindow(owner_);
        TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN),
                         GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam), owner_, nullptr);
        // Without a message following it, the menu may vanish at once when next opened.
        PostMessageW(owner_, WM_NULL, 0, 0);
        break;
    default:
        break;
    }
}

void TrayIcon::command(UINT command) {
    if (command < kFirstMenuCommand) return;
    std::size_t index = command - kFirstMenuCommand;
    if (index < items_.size() && items_[index].onClick) items_[index].onClick();
}

}  // namespace tolvera::win32shell
