/*
 * Runs an in-memory HTTP or HTTPS server for tests. Before routing, a request is recorded and then
 * matched against the scripted answers; only without a match does it reach the routes the features
 * registered in the constructor. After routing, the body is added to the record. Scripts, records,
 * accounts and the stopping flag share `mu_`, while reset hooks have a mutex of their own. start()
 * binds the port and then serves on one background thread, which stop() ends and joins.
 */
#include "dev_service.hpp"

#include "base/crypto.hpp"

namespace tolvera::dev {

std::string randomToken(std::size_t bytes) {
    // The default of 32 bytes gives 43 characters, since base64url carries 6 bits in each and adds
    // no padding here.
    auto raw = randomBytes(bytes);
    if (!raw) std::abort();  // the dev service cannot hand out guessable tokens
    return base64UrlEncode(*raw);
}

DevService::DevService(const std::optional<TlsFiles>& tls) {
    if (tls) {
        server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
        tls_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Clients keep connections open between requests, and each open connection holds a worker.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_tcp_nodelay(true);
    // The library's default would also let a second listener share the port (SO_REUSEPORT), and
    // the kernel would then split one client's requests between two services; a taken port must
    // refuse instead.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    // stop() waits for idle kept-alive connections to time out; keep that wait short.
    server_->set_keep_alive_timeout(1);
    // Recording comes before the script lookup, so requests answered by a script show up in
    // requests() too. Scripts also win over the registered routes, the "/__dev/" ones included.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        return answerFromScript(req, res) ? httplib::Server::HandlerResponse::Handled
                                          : httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) { recordBody(req); });
    // The features add their routes through server(), so `server_` must exist by now.
    registerControlRoutes(*this);
    registerAccountRoutes(*this);
    registerMapRoutes(*this);
    registerBridgeRoutes(*this);
    registerArdenixRoutes(*this);
    registerReleaseRoutes(*this);
}

DevService::~DevService() { stop(); }

// Binding happens on the caller's thread, so a failure comes back as an error instead of being
// lost in the background thread.
Result<int> DevService::start(const std::string& host, int port) {
    host_ = host;
    if (port == 0) {
        port_ = server_->bind_to_any_port(host);
        if (port_ <= 0) return fail("cannot listen on " + host);
    } else {
        if (!server_->bind_to_port(host, port)) return fail("cannot listen on " + host + ":" + std::to_string(port));
        port_ = port;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens; wait until the loop runs so that stop() always reaches it.
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above is bounded at 1000 rounds of 2 ms, about two seconds; the port is returned
    // even if the loop was not seen running by then.
    return port_;
}

void DevService::stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock so that a sleepFor() about to wait cannot miss the wake-up. It comes
        // before the server's own stop, which would otherwise wait for handlers still sleeping. It
        // is not cleared again, so later sleeps end at once.
        stopping_ = true;
    }
    stopCv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string DevService::origin() const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

bool DevService::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value: false after the full time, true once stopping, hence
    // the negation.
    return !stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

void DevService::script(const std::string& method, const std::string& path, ScriptedAnswer answer, int times) {
    std::lock_guard lock(mu_);
    scripts_.push_back(Script{method, path, std::move(answer), times});
}

void DevService::clearScripts() {
    std::lock_guard lock(mu_);
    scripts_.clear();
}

void DevService::onReset(std::function<void()> reset) {
    std::lock_guard lock(resetsMu_);
    resets_.push_back(std::move(reset));
}

void DevService::reset() {
    clearScripts();
    // clearScripts() has released `mu_` by now, so a hook may use methods that lock it. A hook
    // must not call onReset() or reset(), because `resetsMu_` is held while the hooks run.
    std::lock_guard lock(resetsMu_);
    for (const auto& r : resets_) r();
}

std::vector<RecordedRequest> DevService::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<RecordedRequest> DevService::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void DevService::clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

void DevService::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard lock(mu_);
    if (requests_.size() >= 10'000) {
        requests_.erase(requests_.begin());
        ++recordedBefore_;
    }
    // The value is a running number, not an index, so it survives drops from the front. After the
    // first drop, `recordedBefore_` is 1 and 9,999 records remain: the new one gets number 10,000
    // and sits at index 9,999.
    unread_[&req] = recordedBefore_ + requests_.size();
    requests_.push_back(std::move(r));
}

void DevService::recordBody(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    auto it = unread_.find(&req);
    if (it == unread_.end()) return;
    // The first test skips a record that was dropped while its request was still being answered;
    // it also keeps the unsigned subtraction from wrapping.
    if (it->second >= recordedBefore_ && it->second - recordedBefore_ < requests_.size() && !req.body.empty()) {
        requests_[it->second - recordedBefore_].body = req.body;
    }
    unread_.erase(it);
}

bool DevService::answerFromScript(const httplib::Request& req, httplib::Response& res) {
    std::optional<ScriptedAnswer> answer;
    {
        std::lock_guard lock(mu_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->method != req.method || it->path != req.path) continue;
            answer = it->answer;
            // With `times` 2 the count goes 2, 1, 0 and the second match erases the script; one
            // that starts at 0 is never counted down. The answer was copied first, and the loop
            // ends before the erased iterator could be used. Among scripts for the same request,
            // the earliest added wins.
            if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
            break;
        }
    }
    if (!answer) return false;
    // A scripted answer leaves the request's body unread; the connection ends with the answer, so
    // that those bytes are never read as the next request on it.
    res.set_header("Connection", "close");
    // When the service stops during the delay, the request still counts as handled, so no route
    // runs for it.
    if (answer->delay.count() > 0 && !sleepFor(answer->delay)) return true;
    res.status = answer->status;
    if (!answer->location.empty()) res.set_header("Location", answer->location);
    if (answer->truncate) {
        // The provider runs after this function has returned, so it shares ownership of the body.
        // For 10 bytes, the length promised is 10, the first call sends 5, and the next call, at
        // offset 5, returns false to break off the transfer.
        auto body = std::make_shared<std::string>(answer->body);
        res.set_content_provider(body->size(), answer->contentType,
                                 [this, body, stall = answer->stall](std::size_t offset, std::size_t,
                                                                     httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         // A stalled answer: half sent, the rest never comes.
                                         if (stall.count() > 0) sleepFor(stall);
                                         return false;
                                     }
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
    } else {
        res.set_content(answer->body, answer->contentType);
    }
    return true;
}

std::string DevService::addAccount(const User& user) {
    std::string token = randomToken();
    addAccount(token, user);
    return token;
}

void DevService::addAccount(const std::string& token, const User& user) {
    std::lock_guard lock(mu_);
    accounts_[token] = user;
}

void DevService::revokeAccount(const std::string& token) {
    std::lock_guard lock(mu_);
    accounts_.erase(token);
}

std::optional<std::string> DevService::bearer(const httplib::Request& req) {
    auto value = req.get_header_value("Authorization");
    // The scheme is matched with exact case, and a length of 7 means that nothing follows "Bearer
    // ".
    if (!value.starts_with("Bearer ") || value.size() == 7) return std::nullopt;
    return value.substr(7);
}

std::optional<User> DevService::accountFor(const httplib::Request& req) const {
    auto token = bearer(req);
    if (!token) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = accounts_.find(*token);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tolvera::dev
