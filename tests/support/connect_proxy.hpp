#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvera::test {

// A small HTTP proxy on 127.0.0.1 for tests of a client behind a proxy. It answers CONNECT only
// (anything else gets 405, or 407 when it asks for credentials) and tunnels to loopback targets,
// or fails the tunnel in one of the ways real proxies do.
class ConnectProxy {
public:
    enum class Mode {
        Tunnel,        // 200, then the bytes pass both ways
        RequireAuth,   // 407 with a Proxy-Authenticate challenge, to every request
        Refuse,        // 502, as for a target the proxy cannot reach
        CloseAfterOk,  // 200, then the connection closes: the TLS handshake inside fails
    };

    explicit ConnectProxy(Mode mode);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request line of every request the proxy received ("CONNECT 127.0.0.1:4430 HTTP/1.1").
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int client);
    void record(std::string line);

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};  // closing the write end stops every thread
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
};

}  // namespace tolvera::test
