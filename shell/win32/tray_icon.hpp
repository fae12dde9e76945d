#pragma once

// The notification-area icon and its menu, owned by the hand-over window: the icon's events and
// the menu's commands come to that window, which hands them here.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "app/desktop_shell.hpp"
#include "app/program_shell.hpp"

namespace tolvera::win32shell {

// The icon's id among the window's icons; the command of the menu's first item (each item's
// command is this plus its position).
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kFirstMenuCommand = 100;

// The command of the program's menu item.
constexpr UINT trayCommand(TrayItem item) { return kFirstMenuCommand + static_cast<UINT>(item); }

class TrayIcon {
public:
    TrayIcon() = default;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    ~TrayIcon();

    // The icon (kept by the caller) shown with `tooltip`, its events sent to `owner` as `message`.
    Status create(HWND owner, UINT message, HICON icon, std::wstring tooltip);
    // Whether an icon was made, whether or not the notification area took it.
    bool created() const { return icon_ != nullptr; }
    void onClick(std::function<void()> handler) { click_ = std::move(handler); }
    void setMenu(std::vector<TrayMenuItem> items);

    // The taskbar restarted: the icon again, whether or not the new one still holds it.
    void readd();
    // Whether or not adding it last succeeded: an icon the notification area may still hold goes.
    void remove();

    // The owner's tray message and WM_COMMAND.
    void event(WPARAM wParam, LPARAM lParam);
    void command(UINT command);

private:
    Status add();

    HWND owner_ = nullptr;
    UINT message_ = 0;
    HICON icon_ = nullptr;
    std::wstring tooltip_;
    HMENU menu_ = nullptr;
    std::vector<TrayMenuItem> items_;
    std::function<void()> click_;
};

}  // namespace tolvera::win32shell
