#include "binding_router.hpp"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace tolvera::win32shell {

namespace {

std::string dumpText(const nlohmann::json& value) {
    // A text that is not valid UTF-8 must not fail the answer.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BindingRouter::BindingRouter(PageCall call, std::function<void(std::string)> deliver)
    : call_(std::move(call)), deliver_(std::move(deliver)) {}

BindingRouter::~BindingRouter() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void BindingRouter::receive(const std::string& json) {
    auto message = nlohmann::json::parse(json, nullptr, false);
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end() || !(id->is_number_integer() || id->is_string())) return;
    std::string idText = dumpText(*id);
    std::string op;
    if (auto o = message.find("op"); o != message.end() && o->is_string()) op = o->get<std::string>();

    {
        std::lock_guard lock(mu_);
        ++running_;
    }
    auto run = [this, idText, op] {
        auto result = call_(op);
        std::string answer = "{\"id\":" + idText;
        if (result) {
            answer += ",\"result\":" + *result + "}";
        } else {
            answer += ",\"error\":" + dumpText(result.error().text) + "}";
        }
        deliver_(std::move(answer));
        std::lock_guard lock(mu_);
        --running_;
        idle_.notify_all();
    };
    // A thread of the system's own rather than a detached std::thread: under Wine, a detached
    // thread of the MinGW threads library now and then never ran, leaving its call unanswered.
    auto* task = new std::function<void()>(std::move(run));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
            (*fn)();
            return 0;
        },
        task, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
        return;
    }
    delete task;
    {
        std::lock_guard lock(mu_);
        --running_;
    }
    deliver_("{\"id\":" + idText + ",\"error\":" + dumpText(kCallNotStarted) + "}");
}

}  // namespace tolvera::win32shell
