#include "page_call_pool.hpp"

#include <utility>

#include "app/page_binding.hpp"
#include "app/companion_app.hpp"

namespace tolvera {

struct PageCallPool::Call {
    std::string op;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    Result<std::string> result;
};

Status PageCallPool::start() {
    GError* error = nullptr;
    pool_ = g_thread_pool_new(&PageCallPool::run, this, -1, FALSE, &error);
    if (!pool_) {
        std::string text = error ? error->message : "cannot start the call pool";
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

void PageCallPool::push(std::string op, WebKitScriptMessageReply* reply, JSCContext* js) {
    auto* call = new Call{std::move(op), webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)),
                          Result<std::string>()};
    g_thread_pool_push(pool_, call, nullptr);
}

void PageCallPool::finish() {
    if (auto* pool = std::exchange(pool_, nullptr)) g_thread_pool_free(pool, FALSE, TRUE);
}

void PageCallPool::run(gpointer data, gpointer self) {
    auto* call = static_cast<Call*>(data);
    call->result = callPageOperation(*static_cast<PageCallPool*>(self)->bound_, call->op);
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

}  // namespace tolvera
