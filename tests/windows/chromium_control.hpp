#pragma once

// The control link of the stand-in web view runtime's Chromium (tests/webview2_standin/driver.mjs,
// started by scripts/test.d/50-windows.sh): the tests drive the program's page as a player does
// and read what it shows. One JSON line per command and per answer, over loopback TCP.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvera::wintest {

inline constexpr const char* kNoChromium =
    "needs the stand-in runtime's Chromium: TOLVERA_TEST_CHROMIUM and TOLVERA_TEST_CHROMIUM_CONTROL name its ports "
    "(set by scripts/test.d/50-windows.sh)";

inline std::optional<std::string> environmentText(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

class ChromiumControl {
public:
    // Connects to host:port as TOLVERA_TEST_CHROMIUM_CONTROL names it; `problem` says why not.
    ChromiumControl() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        auto address = environmentText("TOLVERA_TEST_CHROMIUM_CONTROL");
        if (!address) {
            problem = kNoChromium;
            return;
        }
        auto colon = address->rfind(':');
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (colon == std::string::npos ||
            getaddrinfo(address->substr(0, colon).c_str(), address->substr(colon + 1).c_str(), &hints, &found) != 0) {
            problem = "cannot read the control address " + *address;
            return;
        }
        socket_ = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        if (socket_ == INVALID_SOCKET || ::connect(socket_, found->ai_addr, int(found->ai_addrlen)) != 0) {
            problem = "cannot connect to the control link at " + *address;
            closeSocket();
        } else {
            // Every command has its own time limit in the driver; this only bounds a driver gone quiet.
            DWORD limit = 300000;
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        }
        freeaddrinfo(found);
    }
    ~ChromiumControl() {
        closeSocket();
        if (started_) WSACleanup();
    }
    ChromiumControl(const ChromiumControl&) = delete;
    ChromiumControl& operator=(const ChromiumControl&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }

    // The command's value, or nothing with `problem` holding the driver's error.
    std::optional<nlohmann::json> run(const nlohmann::json& command) {
        if (!connected()) return std::nullopt;
        std::string line = command.dump() + "\n";
        for (std::size_t sent = 0; sent < line.size();) {
            int n = ::send(socket_, line.data() + sent, int(line.size() - sent), 0);
            if (n <= 0) return lost();
            sent += std::size_t(n);
        }
        std::size_t end;
        while ((end = pending_.find('\n')) == std::string::npos) {
            char buffer[4096];
            int n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return lost();
            pending_.append(buffer, std::size_t(n));
        }
        auto answer = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (!answer.is_object() || !answer.value("ok", false)) {
            problem = command.value("cmd", "") + ": " +
                      (answer.is_object() ? answer.value("error", std::string("no error text")) : "not JSON");
            return std::nullopt;
        }
        return answer.value("value", nlohmann::json());
    }

    bool waitForText(const std::string& text, int timeoutMs = 30000) {
        return run({{"cmd", "waitForText"}, {"text", text}, {"timeoutMs", timeoutMs}}).has_value();
    }
    bool click(const std::string& text, int timeoutMs = 10000) {
        return run({{"cmd", "click"}, {"text", text}, {"timeoutMs", timeoutMs}}).has_value();
    }
    nlohmann::json evaluate(const std::string& expression) {
        return run({{"cmd", "evaluate"}, {"expression", expression}}).value_or(nlohmann::json());
    }
    std::string visibility() { return run({{"cmd", "visibility"}}).value_or("").get<std::string>(); }
    nlohmann::json consoleErrors() { return run({{"cmd", "consoleErrors"}}).value_or(nlohmann::json::array()); }
    // The page's requests of the network (any host but loopback) that the driver failed instead.
    nlohmann::json refused() { return run({{"cmd", "refused"}}).value_or(nlohmann::json::array()); }
    int pages() { return run({{"cmd", "pages"}}).value_or(-1).get<int>(); }
    bool crashRenderer() { return run({{"cmd", "crashRenderer"}}).has_value(); }
    // The player's input reaches the newest page (a hung renderer leaves it unanswered).
    bool input() { return run({{"cmd", "input"}}).has_value(); }
    // A cookie of the page origin in the newest page's browser, which a page's script can wait for.
    bool setCookie(const std::string& name, const std::string& value) {
        return run({{"cmd", "setCookie"}, {"name", name}, {"value", value}}).has_value();
    }
    // Ends the newest page's browser process under it.
    bool endBrowser() { return run({{"cmd", "endBrowser"}}).has_value(); }
    // Tells the newest page's environment that a newer runtime was installed.
    bool newBrowserVersion() { return run({{"cmd", "newBrowserVersion"}}).has_value(); }
    // `path` is a Linux path: the driver writes the file.
    bool screenshot(const std::string& path) { return run({{"cmd", "screenshot"}, {"path", path}}).has_value(); }

    std::string problem;

private:
    std::nullopt_t lost() {
        problem = "the control link closed";
        closeSocket();
        return std::nullopt;
    }
    void closeSocket() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    std::string pending_;
};

}  // namespace tolvera::wintest
