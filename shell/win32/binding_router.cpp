#include "binding_router.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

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
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(mu_);
            --running_;
        }
        deliver_("{\"id\":" + idText + ",\"error\":" + dumpText(kCallNotStarted) + "}");
    }
}

}  // namespace tolvera::win32shell
