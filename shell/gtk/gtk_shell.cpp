// The Linux desktop shell: a GTK application with one WebKit window and an indicator in the tray.
// Every GTK and WebKit call happens on the main thread, which runs the event loop; other threads
// reach it through g_main_context_invoke.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "app/page_assets.hpp"
#include "app/page_binding.hpp"
#include "core/companion.hpp"
#include "platform/browser.hpp"

namespace tolvera {

namespace {

constexpr const char* kScheme = "tolvera";
constexpr const char* kOrigin = "tolvera://app";
constexpr const char* kHandlerName = "tolvera";
// The page hands its own values (dismissed dialog, alert line, busy flag) to the shell here.
constexpr const char* kKeepHandlerName = "tolveraKeep";
// How long the window stays hidden before its page is released. A short close and reopen keeps
// the page; a window left in the tray costs no page processes.
constexpr guint kReleaseAfterHiddenSeconds = 5;
constexpr guint kTrimAfterReleaseSeconds = 2;
constexpr const char* kIconName = "tolvera-reforged-companion";

// Runs `fn` on the main loop's thread: at once when called there, else queued.
void onUiThread(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Drops this process's resident pages of read-only file mappings (program and library code and
// constants), the Linux counterpart of trimming a working set: once the page is released, most of
// the GUI libraries' code is idle for as long as the window stays hidden. The pages come back
// from the page cache when they are touched again; pages shared with another process stay.
void trimResidentFilePages() {
#ifdef MADV_PAGEOUT
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (path.empty() || path[0] != '/' || perms.size() < 2 || perms[1] == 'w') continue;
        auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        auto begin = std::strtoull(range.c_str(), nullptr, 16);
        auto end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
    }
#endif
}

bool onOrigin(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    std::string_view origin(kOrigin);
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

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
        cancelRelease();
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
        pool_ = g_thread_pool_new(&GtkShell::runCall, this, -1, FALSE, &error);
        if (!pool_) {
            std::string text = error ? error->message : "cannot start the call pool";
            g_clear_error(&error);
            return fail(text);
        }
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

        background_ = background;
        startUri_ = std::string(kOrigin) + o.startPath;
        // Started into the tray: the page is built when the window is first shown.
        const bool shown = options_.launch != LaunchRequest::Tray;
        if (shown) ensurePage();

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
        onUiThread([this] {
            if (!window_) return;
            cancelRelease();
            // The page is built before the window maps, so that its first paint shows the state.
            ensurePage();
            gtk_widget_show(GTK_WIDGET(window_));
            gtk_window_deiconify(window_);
            gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
        });
    }

    void hide() override {
        if (std::this_thread::get_id() == uiThread_) {
            hideNow();
            return;
        }
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto finished = std::make_shared<bool>(false);
        onUiThread([this, done, finished] {
            hideNow();
            std::lock_guard lock(done->first);
            *finished = true;
            done->second.notify_all();
        });
        std::unique_lock lock(done->first);
        // Bounded: once the loop has ended nobody will hide the window any more.
        done->second.wait_for(lock, std::chrono::seconds(5), [&] { return *finished; });
    }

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
        uiThread_ = std::this_thread::get_id();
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
        // Their replies are queued for a main loop that no longer runs, and are dropped with it.
        if (auto* pool = std::exchange(pool_, nullptr)) g_thread_pool_free(pool, FALSE, TRUE);
    }

    void quit() override {
        onUiThread([this] { quitNow(); });
    }

    Status openBrowser(const std::string& url) override { return openSystemBrowser(url); }

private:
    struct Call {
        GtkShell* shell;
        std::string op;
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        Result<std::string> result;
    };

    void hideNow() {
        if (!window_) return;
        gtk_widget_hide(GTK_WIDGET(window_));
        scheduleRelease();
    }

    void scheduleRelease() {
        if (releaseTimer_ || !view_) return;
        releaseTimer_ = g_timeout_add_seconds(kReleaseAfterHiddenSeconds, +[](gpointer self) -> gboolean {
            auto* s = static_cast<GtkShell*>(self);
            s->releaseTimer_ = 0;
            s->releasePage();
            return G_SOURCE_REMOVE;
        }, this);
    }

    void cancelRelease() {
        if (releaseTimer_) g_source_remove(releaseTimer_);
        releaseTimer_ = 0;
        if (trimTimer_) g_source_remove(trimTimer_);
        trimTimer_ = 0;
    }

    // Ends the page and its web and network processes while the window is hidden. A page in the
    // middle of an action keeps running until the action has answered (the page reports that).
    void releasePage() {
        if (!view_ || gtk_widget_get_visible(GTK_WIDGET(window_)) || pageBusy_) return;
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(view_));  // the window held the only reference
        view_ = nullptr;
        if (keptScript_) webkit_user_script_unref(keptScript_);
        keptScript_ = nullptr;
        // The view's teardown finishes over the next turns of the loop; trim after it.
        if (trimTimer_) g_source_remove(trimTimer_);
        trimTimer_ = g_timeout_add_seconds(kTrimAfterReleaseSeconds, +[](gpointer self) -> gboolean {
            auto* s = static_cast<GtkShell*>(self);
            s->trimTimer_ = 0;
            if (!s->view_) {
                malloc_trim(0);
                trimResidentFilePages();
            }
            return G_SOURCE_REMOVE;
        }, this);
    }

    // Builds the web view and loads the page if it was released (or never built).
    void ensurePage() {
        if (view_) return;
        view_ = createWebView();
        webkit_web_view_set_background_color(view_, &background_);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        pageBusy_ = false;
        keepStateForPage();
        webkit_web_view_load_uri(view_, startUri_.c_str());
    }

    // Hands the next page load the latest state record and the page's own kept values, so a page
    // loaded afresh (after a release or a crash) shows at once what the old one showed.
    void keepStateForPage() {
        auto* content = webkit_web_view_get_user_content_manager(view_);
        if (keptScript_) {
            webkit_user_content_manager_remove_script(content, keptScript_);
            webkit_user_script_unref(keptScript_);
        }
        std::string state = "null";
        if (options_.bound) {
            if (auto text = callPageOperation(*options_.bound, "Snapshot")) {
                state = nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
        std::string source = "window.tolveraKept = {state: " + state + ", page: " + keptPage_ + "};";
        keptScript_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, keptScript_);
    }

    static void onKeep(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_object(value)) return;
        char* json = jsc_value_to_json(value, 0);
        // Only well-formed JSON is handed to the next page's script.
        if (json && nlohmann::json::accept(json)) s->keptPage_ = json;
        g_free(json);
        JSCValue* busy = jsc_value_object_get_property(value, "busy");
        s->pageBusy_ = jsc_value_is_boolean(busy) && jsc_value_to_boolean(busy);
        g_object_unref(busy);
        // An action that answered while the window was hidden lets the release go ahead.
        if (!s->pageBusy_ && s->window_ && !gtk_widget_get_visible(GTK_WIDGET(s->window_))) s->scheduleRelease();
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

    WebKitWebView* createWebView() {
        // Nothing of the page's browsing data is kept on disk.
        auto* data = webkit_website_data_manager_new_ephemeral();
        auto* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::servePage, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

        auto* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
        webkit_user_content_manager_register_script_message_handler(content, kKeepHandlerName);
        g_signal_connect(content, (std::string("script-message-received::") + kKeepHandlerName).c_str(),
                         G_CALLBACK(&GtkShell::onKeep), this);
        // Results travel as JSON text, which the page compares and parses once (a ready-made object
        // costs several times more CPU on both sides, four times a second).
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                         G_CALLBACK(&GtkShell::onCall), this);

        auto* settings = webkit_settings_new();
        // Software drawing: a page of text needs no GPU, and compositing costs CPU when idle.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_media(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                                  "settings", settings, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(context);

        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), nullptr);
        g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::webProcessEnded), this);
        return view;
    }

    // The page is the program's whole face: bring it back, but not over and over when it keeps
    // failing, which would only burn the processor.
    static void webProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
        constexpr gint64 kWindowMicroseconds = 60 * G_USEC_PER_SEC;
        constexpr std::size_t kMaxReloadsPerWindow = 3;
        auto& reloads = static_cast<GtkShell*>(self)->pageReloads_;
        const gint64 now = g_get_monotonic_time();
        std::erase_if(reloads, [now](gint64 at) { return now - at > kWindowMicroseconds; });
        if (reloads.size() >= kMaxReloadsPerWindow) {
            std::fprintf(stderr, "the page keeps failing; it is not reloaded again\n");
            return;
        }
        reloads.push_back(now);
        static_cast<GtkShell*>(self)->keepStateForPage();
        webkit_web_view_reload(view);
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto* request = webkit_navigation_action_get_request(action);
            if (onOrigin(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    }

    static void servePage(WebKitURISchemeRequest* request, gpointer) {
        std::optional<PageResponse> found;
        if (onOrigin(webkit_uri_scheme_request_get_uri(request))) {
            found = findPageAsset(pageAssets(), webkit_uri_scheme_request_get_path(request));
        }
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        GInputStream* stream;
        gint64 size;
        if (found) {
            stream = g_memory_input_stream_new_from_data(found->asset->bytes.data(), gssize(found->asset->bytes.size()), nullptr);
            size = gint64(found->asset->bytes.size());
        } else {
            static constexpr char kNotFound[] = "not found";
            stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
            size = sizeof kNotFound - 1;
        }
        std::string type = found ? std::string(found->mimeType) : "text/plain";
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        auto* response = webkit_uri_scheme_response_new(stream, size);
        // The headers replace the response's own, content type included, so they go first.
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        if (found) {
            webkit_uri_scheme_response_set_status(response, 200, "OK");
        } else {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // A call from the page: the operation runs on a pool thread so that no call waits for another
    // (a long update check never holds up the next snapshot); the answer goes back on this thread.
    static gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) {
        std::string op;
        if (jsc_value_is_object(message)) {
            JSCValue* v = jsc_value_object_get_property(message, "op");
            if (jsc_value_is_string(v)) {
                char* s = jsc_value_to_string(v);
                op = s;
                g_free(s);
            }
            g_object_unref(v);
        }
        auto* call = new Call{static_cast<GtkShell*>(self), std::move(op), webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), Result<std::string>()};
        g_thread_pool_push(call->shell->pool_, call, nullptr);
        return TRUE;
    }

    static void runCall(gpointer data, gpointer) {
        auto* call = static_cast<Call*>(data);
        call->result = callPageOperation(*call->shell->options_.bound, call->op);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                // The operation's own error resolves as {error}: a rejection is left to failures of the
                // call itself, which keep the kind the page's runtime gives them.
                JSCValue* value;
                if (call->result) {
                    value = jsc_value_new_string(call->js, call->result->c_str());
                } else {
                    value = jsc_value_new_object(call->js, nullptr, nullptr);
                    JSCValue* text = jsc_value_new_string(call->js, call->result.error().text.c_str());
                    jsc_value_object_set_property(value, "error", text);
                    g_object_unref(text);
                }
                webkit_script_message_reply_return_value(call->reply, value);
                g_object_unref(value);
                return G_SOURCE_REMOVE;
            },
            call,
            [](gpointer data) {
                auto* call = static_cast<Call*>(data);
                webkit_script_message_reply_unref(call->reply);
                g_object_unref(call->js);
                delete call;
            });
    }

    int argc_;
    char** argv_;
    ApplicationOptions options_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;  // null while the page is released
    WebKitUserScript* keptScript_ = nullptr;  // the one in the view's content manager; a reference of ours
    GdkRGBA background_{};
    std::string startUri_;
    std::string keptPage_ = "null";  // the page's own values as JSON, as it last reported them
    bool pageBusy_ = false;
    guint releaseTimer_ = 0;
    guint trimTimer_ = 0;
    AppIndicator* tray_ = nullptr;
    GThreadPool* pool_ = nullptr;
    std::thread::id uiThread_ = std::this_thread::get_id();
    std::function<bool()> closing_;
    std::function<void()> trayClick_;
    std::function<void()> started_;
    std::vector<TrayMenuItem> menuItems_;
    std::vector<gint64> pageReloads_;  // monotonic times of recent reloads after a crashed page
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
