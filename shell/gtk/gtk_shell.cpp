// The Linux desktop shell: a GTK application with one WebKit window and an indicator in the tray.
// Every GTK and WebKit call happens on the main thread, which runs the event loop; other threads
// reach it through the UI queue, which the loop runs from a main-context source.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/crash_watch.hpp"
#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "app/page_binding.hpp"
#include "app/ui_queue.hpp"
#include "gtk_page.hpp"
#include "page_call_pool.hpp"
#include "platform/browser.hpp"

namespace tolvera {

namespace {

constexpr const char* kIconName = "tolvera-reforged-companion";

// The folder of installed icons next to the executable (the build tree has the same layout).
std::string iconThemeFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (auto candidate : {exe.parent_path() / "icons", exe.parent_path().parent_path() / "share" / "icons"}) {
        if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    }
    return {};
}

class GtkShell final : public DesktopShell {
public:
    GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}

    ~GtkShell() override {
        page_.reset();
        // Start-up has waited for the page's calls already; this covers a start that failed.
        finishPageCalls();
        if (tray_) g_object_unref(tray_);
        if (app_) g_object_unref(app_);
    }

    Result<Created> createApplication(const ApplicationOptions& options) override {
        // WebKit's memory pressure monitor wakes every second for the program's whole life, page or
        // no page, which is most of what a hidden window would cost. The page is small and is
        // released while hidden, so it goes without. Set before any thread of GTK or WebKit starts.
        g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
        if (!gtk_init_check(&argc_, &argv_)) return fail("cannot open the display");
        options_ = options;
        g_set_application_name(options.name.c_str());
        app_ = gtk_application_new(options.uniqueId.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer self) -> int {
                             // The first copy's own launch arrives here too; only a second copy's
                             // launch asks something of it.
                             if (g_application_command_line_get_is_remote(cl)) {
                                 auto* s = static_cast<GtkShell*>(self);
                                 int argc = 0;
                                 gchar** argv = g_application_command_line_get_arguments(cl, &argc);
                                 LaunchRequest request = launchRequestOf(argc, argv);
                                 g_strfreev(argv);
                                 if (request == LaunchRequest::Quit) {
                                     s->quitNow();
                                 } else if (request == LaunchRequest::Show && s->options_.onSecondInstance) {
                                     s->options_.onSecondInstance();
                                 }
                             }
                             return 0;
                         }),
                         this);
        g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->shutdownOnce();
                         }),
                         this);

        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            std::string text = error ? error->message : "cannot register the application";
            g_clear_error(&error);
            return fail(text);
        }
        if (g_application_get_is_remote(G_APPLICATION(app_))) {
            // Hands this launch to the running copy, which shows its window.
            g_application_run(G_APPLICATION(app_), argc_, argv_);
            return Created::HandedOver;
        }
        if (options.launch == LaunchRequest::Quit) return Created::HandedOver;  // no copy runs
        // The program lives in the tray: it stays up with its window hidden, until quit.
        g_application_hold(G_APPLICATION(app_));
        for (int sig : {SIGTERM, SIGINT}) {
            g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->quitNow();
                return G_SOURCE_CONTINUE;
            }, this);
        }
        calls_ = std::make_unique<PageCallPool>(options.bound);
        if (auto started = calls_->start(); !started) return fail(started.error().text);
        return Created::Primary;
    }

    Status createWindow(const WindowOptions& o) override {
        window_ = GTK_WINDOW(gtk_application_window_new(app_));
        gtk_window_set_title(window_, o.title.c_str());
        gtk_window_set_default_size(window_, o.width, o.height);
        gtk_window_set_resizable(window_, TRUE);
        GdkGeometry hints{};
        hints.min_width = o.minWidth;
        hints.min_height = o.minHeight;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        setWindowIcon();

        GdkRGBA background{o.red / 255.0, o.green / 255.0, o.blue / 255.0, o.alpha / 255.0};
        auto* css = gtk_css_provider_new();
        char rule[96];
        std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", o.red, o.green, o.blue);
        gtk_css_provider_load_from_data(css, rule, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        GtkPageParts page;
        page.window = window_;
        page.background = background;
        page.startPath = o.startPath;
        page.calls = calls_.get();
        page.snapshot = [this]() -> std::string {
            if (!options_.bound) return {};
            auto text = callPageOperation(*options_.bound, "Snapshot");
            return text ? *text : std::string();
        };
        page_ = std::make_unique<GtkPage>(std::move(page));
        // Started into the tray: the page is built when the window is first shown.
        const bool shown = options_.launch != LaunchRequest::Tray;
        if (shown) page_->showing();

        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             auto* s = static_cast<GtkShell*>(self);
                             return s->closing_ && s->closing_();
                         }),
                         this);

        if (shown) gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }

    void onWindowClosing(std::function<bool()> hook) override { closing_ = std::move(hook); }

    void showAndFocus() override {
        ui_.runOrPost([this] {
            if (!window_) return;
            page_->showing();
            gtk_widget_show(GTK_WIDGET(window_));
            gtk_window_deiconify(window_);
            gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
            tellWatcherWindowShown(true);
        });
    }

    void hide() override { (void)ui_.postAndWait([this] { hideNow(); }); }

    Status createTray(std::span<const unsigned char>, const std::string& tooltip) override {
        // An indicator takes its image by name from an icon folder; the program ships the same
        // images as its ICO next to the executable.
        tray_ = app_indicator_new(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!tray_) return fail("cannot create the tray icon");
        auto folder = iconThemeFolder();
        if (!folder.empty()) app_indicator_set_icon_theme_path(tray_, folder.c_str());
        app_indicator_set_icon_full(tray_, kIconName, tooltip.c_str());
        // Indicators have no tooltip of their own; hosts show the title in its place.
        app_indicator_set_title(tray_, tooltip.c_str());
        app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void onTrayClick(std::function<void()> handler) override { trayClick_ = std::move(handler); }

    void setTrayMenu(std::vector<TrayMenuItem> items) override {
        if (!tray_) return;
        menuItems_ = std::move(items);
        auto* menu = gtk_menu_new();
        GtkWidget* first = nullptr;
        for (auto& item : menuItems_) {
            GtkWidget* w = item.text.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
            if (!item.text.empty()) {
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* entry = static_cast<TrayMenuItem*>(data);
                                     if (entry->onClick) entry->onClick();
                                 }),
                                 &item);
                if (!first) first = w;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(tray_, GTK_MENU(menu));
        // An indicator opens its menu on a click and keeps only the middle click for itself, and
        // that can only activate a visible menu item: the first one, which start-up makes the same
        // show-and-focus action as the click.
        if (trayClick_ && first) app_indicator_set_secondary_activate_target(tray_, first);
    }

    void onStarted(std::function<void()> handler) override { started_ = std::move(handler); }

    Status run() override {
        ui_.claimUiThread();
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer self) -> gboolean {
            auto* s = static_cast<GtkShell*>(self);
            if (s->started_) s->started_();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
        int status = g_application_run(G_APPLICATION(app_), argc_, argv_);
        if (status != 0) return fail("the application ended with status " + std::to_string(status));
        return {};
    }

    void finishPageCalls() override {
        if (calls_) calls_->finish();
    }

    void quit() override {
        ui_.runOrPost([this] { quitNow(); });
    }

    Status openBrowser(const std::string& url) override { return openSystemBrowser(url); }

private:
    void hideNow() {
        if (!window_) return;
        gtk_widget_hide(GTK_WIDGET(window_));
        page_->hidden();
        tellWatcherWindowShown(false);
    }

    void quitNow() {
        // The shutdown hook runs from the application's shutdown, once the loop has stopped.
        if (app_) g_application_quit(G_APPLICATION(app_));
    }

    void shutdownOnce() {
        if (shutdownRan_.exchange(true)) return;
        if (options_.onShutdown) options_.onShutdown();
    }

    void setWindowIcon() {
        auto folder = iconThemeFolder();
        if (!folder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
        auto ico = programIcon();
        if (ico.empty()) return;
        auto* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
        if (!loader) return;
        if (gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
            if (auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    int argc_;
    char** argv_;
    ApplicationOptions options_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<PageCallPool> calls_;
    std::unique_ptr<GtkPage> page_;  // made with the window
    AppIndicator* tray_ = nullptr;
    // At once when the main context is free or this thread owns it, else from the running loop.
    UiQueue ui_{[this] {
        g_main_context_invoke(
            nullptr,
            +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->ui_.runQueued();
                return G_SOURCE_REMOVE;
            },
            this);
    }};
    std::function<bool()> closing_;
    std::function<void()> trayClick_;
    std::function<void()> started_;
    std::vector<TrayMenuItem> menuItems_;
    std::atomic<bool> shutdownRan_{false};
};

}  // namespace

std::unique_ptr<DesktopShell> newDesktopShell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

// One question to the session bus, then the launch goes to the running copy through the
// application's own interface, as GtkApplication would send it, without the display, the toolkit
// or anything of the companion: a second launch that shows the window is waited for by the user.
std::optional<int> handOverToRunningCopy(const std::string& uniqueId, int argc, char** argv) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;  // the normal start says what is wrong
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", uniqueId.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean running = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &running);
        g_variant_unref(owned);
    }
    g_object_unref(bus);
    if (!running) return std::nullopt;
    // A launcher never becomes the running copy itself; should that copy end meanwhile, the normal
    // start follows and becomes it.
    GApplication* launcher =
        g_application_new(uniqueId.c_str(), GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
    GError* error = nullptr;
    bool handed = g_application_register(launcher, nullptr, &error) && g_application_get_is_remote(launcher);
    g_clear_error(&error);
    std::optional<int> status;
    if (handed) status = g_application_run(launcher, argc, argv);
    g_object_unref(launcher);
    return status;
}

std::vector<ReportLine> shellDiagnoseFacts() {
    return {{"web view", "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version())}};
}

}  // namespace tolvera
