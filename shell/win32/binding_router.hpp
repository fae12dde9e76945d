#pragma once

// The page's calls over the web view's message channel. The page posts {"id": id, "op": name};
// each call runs on a thread of its own, and its answer goes back as {"id": id, "result": value}
// or {"id": id, "error": text}, with the id exactly as the page gave it (a number or a text: the
// page makes its ids unique per document, so that an answer that outlives its document is no
// answer to a call of the next).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvera::win32shell {

inline constexpr const char* kCallNotStarted = "call could not be started";

// Runs the bound object's operation by name and returns its result as JSON text.
using PageCall = std::function<Result<std::string>(std::string_view op)>;

class BindingRouter {
public:
    // `deliver` receives each answer on the call's thread; it must hand it to the UI thread.
    BindingRouter(PageCall call, std::function<void(std::string answer)> deliver);
    // Waits for calls still running.
    ~BindingRouter();
    BindingRouter(const BindingRouter&) = delete;
    BindingRouter& operator=(const BindingRouter&) = delete;

    // One message from the page. A message without an id cannot be answered and is dropped.
    void receive(const std::string& json);

private:
    PageCall call_;
    std::function<void(std::string)> deliver_;
    std::mutex mu_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace tolvera::win32shell
