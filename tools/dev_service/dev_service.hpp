#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <httplib.h>

#include "base/error.hpp"
#include "core/state.hpp"

namespace tolvera::dev {

// A scripted answer that replaces the service's own for matching requests (tests use these to
// make faults happen on purpose).
struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // wait before answering (ends early when the server stops)
    std::string location;                // sent as "Location" when not empty
    bool truncate = false;               // promise the body's length, then close after half of it
    std::chrono::milliseconds stall{0};  // with truncate: hold the connection this long before closing
};

// A certificate and its key, PEM files, for serving over TLS.
struct TlsFiles {
    std::string cert;
    std::string key;
};

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query;
    std::string body;  // filled in once the service has answered; empty for scripted answers, whose body is never read
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The service API on loopback, served from memory.
class DevService {
public:
    // Plain HTTP, or HTTPS with `tls` (tests of the client's TLS and proxy handling).
    explicit DevService(const std::optional<TlsFiles>& tls = std::nullopt);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Listens on host:port (port 0 picks a free one) and serves on a background thread.
    Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    int port() const { return port_; }
    std::string origin() const;

    // Answers the next `times` requests (every one when 0) to method + path with `answer`.
    void script(const std::string& method, const std::string& path, ScriptedAnswer answer, int times = 0);
    void clearScripts();
    // What POST /__dev/reset does besides dropping the scripts: each feature that keeps state a test
    // can change puts its own reset here, so a reset leaves the service as it started.
    void onReset(std::function<void()> reset);
    void reset();
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

    // Accounts: a bearer token known to the service and the user it names.
    std::string addAccount(const User& user);  // returns a fresh random token
    void addAccount(const std::string& token, const User& user);
    void revokeAccount(const std::string& token);
    std::optional<User> accountFor(const httplib::Request& req) const;
    static std::optional<std::string> bearer(const httplib::Request& req);

    // Per-feature state, one value per type, created on first use.
    template <class T>
    T& feature() {
        std::lock_guard lock(featuresMu_);
        auto& slot = features_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    httplib::Server& server() { return *server_; }
    // Waits up to `d` unless the server is stopping; false when it is.
    bool sleepFor(std::chrono::milliseconds d);

private:
    struct Script {
        std::string method, path;
        ScriptedAnswer answer;
        int remaining;  // 0: forever
    };
    bool answerFromScript(const httplib::Request& req, httplib::Response& res);
    void record(const httplib::Request& req);
    void recordBody(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::thread thread_;
    int port_ = 0;
    std::string host_;
    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::vector<Script> scripts_;
    std::vector<RecordedRequest> requests_;
    // The server reads a request's body only after the pre-routing hook, so the body is added to
    // its record once the request has been answered. Keyed by the request object, which lives
    // from the hook to the answer.
    std::map<const httplib::Request*, std::uint64_t> unread_;
    std::uint64_t recordedBefore_ = 0;  // requests dropped from the front of requests_
    std::map<std::string, User> accounts_;
    std::mutex featuresMu_;
    std::map<std::type_index, std::shared_ptr<void>> features_;
    std::mutex resetsMu_;
    std::vector<std::function<void()>> resets_;
};

// A random token of `bytes` random bytes as unpadded base64url.
std::string randomToken(std::size_t bytes = 32);

// Features register their routes here; each lives in a file of its own.
void registerControlRoutes(DevService& svc);  // scripting over HTTP for out-of-process tests
void registerAccountRoutes(DevService& svc);  // sign-in, account, saved slots
void registerMapRoutes(DevService& svc);      // official map releases
void registerBridgeRoutes(DevService& svc);   // bridge session and the file bridge's slots
void registerArdenixRoutes(DevService& svc);  // the Ardenix map's slots
void registerReleaseRoutes(DevService& svc);  // signed companion releases

}  // namespace tolvera::dev
