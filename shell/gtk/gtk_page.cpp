#include "gtk_page.hpp"

#include <cstdio>
#include <utility>

#include "app/page_assets.hpp"
#include "page_call_pool.hpp"
#include "platform/memory_trim.hpp"

namespace tolvera {

namespace {

constexpr const char* kScheme = "tolvera";
constexpr const char* kOrigin = "tolvera://app";
constexpr const char* kHandlerName = "tolvera";
// The page hands its own values (dismissed dialog, alert line, busy flag) to the shell here.
constexpr const char* kKeepHandlerName = "tolveraKeep";
constexpr guint kTrimAfterReleaseSeconds = 2;

bool onOrigin(const char* uri) { return uri && pagePathOn(kOrigin, uri).has_value(); }

}  // namespace

GtkPage::GtkPage(GtkPageParts parts) : parts_(std::move(parts)), startUri_(std::string(kOrigin) + parts_.startPath) {}

GtkPage::~GtkPage() { cancelRelease(); }

void GtkPage::showing() {
    cancelRelease();
    ensure();
}

void GtkPage::hidden() { scheduleRelease(); }

bool GtkPage::windowShown() const { return parts_.window && gtk_widget_get_visible(GTK_WIDGET(parts_.window)); }

void GtkPage::scheduleRelease() {
    if (releaseTimer_ || !view_) return;
    releaseTimer_ = g_timeout_add_seconds(guint(kReleaseAfterHidden.count()), +[](gpointer self) -> gboolean {
        auto* s = static_cast<GtkPage*>(self);
        s->releaseTimer_ = 0;
        s->release();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkPage::cancelRelease() {
    if (releaseTimer_) g_source_remove(releaseTimer_);
    releaseTimer_ = 0;
    if (trimTimer_) g_source_remove(trimTimer_);
    trimTimer_ = 0;
}

// Ends the page and its web and network processes while the window is hidden. A page in the
// middle of an action keeps running until the action has answered (the page reports that).
void GtkPage::release() {
    if (!view_ || !kept_.mayRelease(windowShown())) return;
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));  // the window held the only reference
    view_ = nullptr;
    if (keptScript_) webkit_user_script_unref(keptScript_);
    keptScript_ = nullptr;
    // The view's teardown finishes over the next turns of the loop; trim after it.
    if (trimTimer_) g_source_remove(trimTimer_);
    trimTimer_ = g_timeout_add_seconds(kTrimAfterReleaseSeconds, +[](gpointer self) -> gboolean {
        auto* s = static_cast<GtkPage*>(self);
        s->trimTimer_ = 0;
        if (!s->view_) trimIdleMemory();
        return G_SOURCE_REMOVE;
    }, this);
}

// Builds the web view and loads the page if it was released (or never built).
void GtkPage::ensure() {
    if (view_) return;
    view_ = createWebView();
    webkit_web_view_set_background_color(view_, &parts_.background);
    gtk_container_add(GTK_CONTAINER(parts_.window), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    kept_.newPage();
    keepStateForPage();
    webkit_web_view_load_uri(view_, startUri_.c_str());
}

// Hands the next page load the latest state record and the page's own kept values, so a page
// loaded afresh (after a release or a crash) shows at once what the old one showed.
void GtkPage::keepStateForPage() {
    auto* content = webkit_web_view_get_user_content_manager(view_);
    if (keptScript_) {
        webkit_user_content_manager_remove_script(content, keptScript_);
        webkit_user_script_unref(keptScript_);
    }
    std::string source = kept_.script(parts_.snapshot ? parts_.snapshot() : std::string());
    keptScript_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, keptScript_);
}

void GtkPage::onKeep(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* s = static_cast<GtkPage*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(value)) return;
    char* json = jsc_value_to_json(value, 0);
    if (json) s->kept_.takeValues(json);
    g_free(json);
    // An action that answered while the window was hidden lets the release go ahead.
    if (s->parts_.window && s->kept_.mayRelease(s->windowShown())) s->scheduleRelease();
}

WebKitWebView* GtkPage::createWebView() {
    // Nothing of the page's browsing data is kept on disk.
    auto* data = webkit_website_data_manager_new_ephemeral();
    auto* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkPage::serve, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kKeepHandlerName);
    g_signal_connect(content, (std::string("script-message-received::") + kKeepHandlerName).c_str(),
                     G_CALLBACK(&GtkPage::onKeep), this);
    // Results travel as JSON text, which the page compares and parses once (a ready-made object
    // costs several times more CPU on both sides, four times a second).
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(&GtkPage::onCall), this);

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

    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkPage::decidePolicy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkPage::webProcessEnded), this);
    return view;
}

// The page is the program's whole face: bring it back, but not over and over when it keeps
// failing, which would only burn the processor.
void GtkPage::webProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
    auto* s = static_cast<GtkPage*>(self);
    if (!s->reloads_.take(RecoveryBudget::Clock::now())) {
        std::fprintf(stderr, "%s\n", kPageKeepsFailingLine.data());
        return;
    }
    s->keepStateForPage();
    webkit_web_view_reload(view);
}

gboolean GtkPage::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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

void GtkPage::serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    PageReply reply = pageReplyTo(pageAssets(), kOrigin, uri ? uri : "");
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers()) {
        soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
    }
    auto* stream = g_memory_input_stream_new_from_data(reply.body.data(), gssize(reply.body.size()), nullptr);
    auto* response = webkit_uri_scheme_response_new(stream, gint64(reply.body.size()));
    // The headers replace the response's own, content type included, so they go first.
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, std::string(reply.mimeType).c_str());
    webkit_uri_scheme_response_set_status(response, guint(reply.status), std::string(reply.reason).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A call from the page: the operation runs on a pool thread; the answer comes back on this one.
gboolean GtkPage::onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self) {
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
    static_cast<GtkPage*>(self)->parts_.calls->push(std::move(op), reply, jsc_value_get_context(message));
    return TRUE;
}

}  // namespace tolvera
