/*
 * Runs an HTTP CONNECT proxy on loopback sockets. One thread accepts connections and gives each
 * its own worker, which reads the request head, records its first line, answers according to the
 * mode and, once a tunnel is open, copies bytes both ways. Acceptor and workers poll the read end
 * of one shared pipe beside their sockets, so closing its write end in the destructor wakes them.
 * One mutex guards the worker list and the recorded lines.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvera::test {
namespace {

// Tested before each read, so it is a threshold and not an exact cap: with 8191 bytes held, one
// more read of up to 4096 can bring the head to 12287.
constexpr std::size_t kMaxHeaderBytes = 8192;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would kill the test process; on an error the rest is
// dropped and the caller is not told.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode) : mode_(mode) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at zero, so the kernel picks a free one at bind; getsockname then writes
    // it into the same addr for port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("proxy cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, so the thread finds the pipe and the listener ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined first so that no worker can be added afterwards, and
// the pipe's read end and the listener close only when no thread polls them any more.
ConnectProxy::~ConnectProxy() {
    ::close(wake_[1]);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // Taken out under the lock but joined outside it: a worker may still need mu_ in record(),
        // and joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(wake_[0]);
    ::close(listener_);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void ConnectProxy::record(std::string line) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(line));
}

void ConnectProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The closed write end shows up as POLLHUP, not POLLIN, hence the test for any event.
        if (fds[1].revents) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    // The request head, up to its blank line; a client sends nothing more before the answer.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHeaderBytes) {
        pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents) break;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    // Recorded before any answer is sent, so a client that has its answer can already find the
    // line in requests().
    record(line);

    int target = -1;
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    std::string authority = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    // A head cut short by a timeout, or one with bytes after its blank line, does not count as
    // CONNECT.
    const bool connect = line.starts_with("CONNECT ") && head.ends_with("\r\n\r\n");
    if (mode_ == Mode::RequireAuth) {
        sendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (!connect) {
        sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (mode_ == Mode::Refuse) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (mode_ == Mode::CloseAfterOk) {
        // target stays -1, so the relay loop is skipped and the connection closes right after the
        // 200.
        sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
        // Loopback targets only: the proxy never reaches beyond this machine.
        auto colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        // A missing or non-numeric port becomes 0, which fails the check below and ends in a 502.
        int port = colon == std::string::npos ? 0 : std::atoi(authority.c_str() + colon + 1);
        if ((host == "127.0.0.1" || host == "localhost") && port > 0) target = connectLoopback(port);
        if (target < 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
    }

    // Both ways until either side closes or the proxy stops.
    while (target >= 0) {
        pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Thirty seconds without traffic in either direction also ends the tunnel.
        if (::poll(fds, 3, 30'000) <= 0 || fds[2].revents) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            // Indexes 0 and 1 are the two ends, so 1 - i is the opposite one.
            sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    if (target >= 0) ::close(target);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}

}  // namespace tolvera::test
