#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "core/app_shell.hpp"
#include "core/companion.hpp"
#include "platform/http_transfer.hpp"
#include "support/eventually.hpp"

namespace tolvera::test {

// A shell whose "browser" visits the URL with a real HTTP GET, the way a user's browser would load
// the service's authorization page, so a sign-in against the dev service completes for real.
class VisitingShell : public AppShell {
public:
    enum class Mode { Visit, OpenOnly, Fail };

    void setMode(Mode m) {
        std::lock_guard lock(mu_);
        mode_ = m;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }

    void quit() override {}

    Status openBrowser(const std::string& url) override {
        Mode mode;
        {
            std::lock_guard lock(mu_);
            opened_.push_back(url);
            mode = mode_;
        }
        if (mode == Mode::Fail) return fail("no browser here");
        if (mode == Mode::OpenOnly) return {};
        HttpRequest request;
        request.url = url;
        auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
        auto out = httpTransfer(ctx, request, [](long) { return false; }, [](std::string_view) { return true; });
        if (out.status != 200) return fail("authorization page answered " + std::to_string(out.status));
        return {};
    }

private:
    mutable std::mutex mu_;
    Mode mode_ = Mode::Visit;
    std::vector<std::string> opened_;
};

// Opens the update gate the way a successful update check would.
inline void passUpdateCheck(Companion& c) {
    std::lock_guard lock(c.mu);
    c.state.UpdateChecked = true;
    c.state.UpdatePending = false;
}

inline std::string tokenOf(Companion& c) {
    std::lock_guard lock(c.mu);
    return c.token;
}

}  // namespace tolvera::test
