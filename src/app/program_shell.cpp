#include "program_shell.hpp"

namespace tolvera {

namespace {

constexpr const char* kWindowTitle = "톨베라 리포지드";
constexpr const char* kTrayTooltip = "톨베라 리포지드";
constexpr const char* kMenuOpen = "톨베라 열기";
constexpr const char* kMenuCheckUpdates = "업데이트 확인";
constexpr const char* kMenuQuit = "완전히 종료";

}  // namespace

std::vector<TrayMenuItem> programTrayMenu(const TrayActions& actions) {
    std::vector<TrayMenuItem> menu(static_cast<unsigned>(TrayItem::Quit) + 1);
    auto at = [&](TrayItem item) -> TrayMenuItem& { return menu[static_cast<unsigned>(item)]; };
    at(TrayItem::Open) = {kMenuOpen, actions.open};
    at(TrayItem::CheckUpdates) = {kMenuCheckUpdates, actions.checkUpdates};
    at(TrayItem::Separator) = {"", nullptr};
    at(TrayItem::Quit) = {kMenuQuit, actions.quit};
    return menu;
}

Status wireProgramShell(DesktopShell& ui, std::span<const unsigned char> icon, std::function<void()> checkUpdates) {
    auto window = ui.createWindow(WindowOptions{
        .title = kWindowTitle,
        .width = 1060,
        .height = 780,
        .minWidth = 780,
        .minHeight = 600,
        .startPath = "/",
        .red = 15,
        .green = 23,
        .blue = 24,
        .alpha = 255,
    });
    if (!window) return window;
    ui.onWindowClosing([&ui] {
        ui.hide();
        return true;  // the program stays in the tray
    });

    // Without a tray the program still works through its window and a second launch.
    (void)ui.createTray(icon, kTrayTooltip);

    auto showAndFocus = [&ui] { ui.showAndFocus(); };
    ui.onTrayClick(showAndFocus);
    ui.setTrayMenu(programTrayMenu({
        .open = showAndFocus,
        .checkUpdates =
            [showAndFocus, checkUpdates = std::move(checkUpdates)] {
                // The window first, so that the update dialog is in view when the check reports.
                showAndFocus();
                if (checkUpdates) checkUpdates();
            },
        .quit = [&ui] { ui.quit(); },
    }));
    return {};
}

}  // namespace tolvera
