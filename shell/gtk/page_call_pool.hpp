#pragma once

// The page's calls, each run on a thread of a pool so that no call waits for another (a long
// update check never holds up the next snapshot); each answer goes back on the main loop's thread.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace tolvera {

class CompanionApp;

class PageCallPool {
public:
    explicit PageCallPool(std::shared_ptr<CompanionApp> bound) : bound_(std::move(bound)) {}
    ~PageCallPool() { finish(); }
    PageCallPool(const PageCallPool&) = delete;
    PageCallPool& operator=(const PageCallPool&) = delete;

    Status start();
    // Runs operation `op` and answers `reply` with its result, in `js`, on the main loop.
    void push(std::string op, WebKitScriptMessageReply* reply, JSCContext* js);
    // Waits for the calls under way. Their replies are queued for a main loop that no longer
    // runs, and are dropped with it.
    void finish();

private:
    struct Call;
    static void run(gpointer data, gpointer self);

    std::shared_ptr<CompanionApp> bound_;
    GThreadPool* pool_ = nullptr;
};

}  // namespace tolvera
