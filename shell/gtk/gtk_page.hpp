#pragma once

// The page in the window: a WebKit view built when the window shows, released a few seconds after
// it hides (its web and network processes end with it), brought back when its process fails, and
// handed at every load what the page it replaces showed. Every call on the main loop's thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/page_rules.hpp"

namespace tolvera {

class PageCallPool;

struct GtkPageParts {
    GtkWindow* window = nullptr;
    GdkRGBA background{};
    std::string startPath;
    // The page's calls go here.
    PageCallPool* calls = nullptr;
    // The latest state record (Snapshot's JSON text); empty when there is none.
    std::function<std::string()> snapshot;
};

class GtkPage {
public:
    explicit GtkPage(GtkPageParts parts);
    ~GtkPage();
    GtkPage(const GtkPage&) = delete;
    GtkPage& operator=(const GtkPage&) = delete;

    // The window is about to show: the page is built before it maps, so that its first paint
    // shows the state.
    void showing();
    // The window hid: the page goes after a while.
    void hidden();

private:
    void ensure();
    void scheduleRelease();
    void cancelRelease();
    void release();
    void keepStateForPage();
    WebKitWebView* createWebView();

    static void webProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
    static void serve(WebKitURISchemeRequest* request, gpointer);
    static void onKeep(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean onCall(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);

    bool windowShown() const;

    GtkPageParts parts_;
    std::string startUri_;
    WebKitWebView* view_ = nullptr;  // null while the page is released
    WebKitUserScript* keptScript_ = nullptr;  // the one in the view's content manager; a reference of ours
    KeptPage kept_;
    RecoveryBudget reloads_;  // reloads after a crashed page
    guint releaseTimer_ = 0;
    guint trimTimer_ = 0;
};

}  // namespace tolvera
