#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvera {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancellation and deadline for one piece of work. A child ends with its parent; cancelling a
// child leaves the parent alone. Every wait in the program goes through one of these so that
// stopping the companion ends all work promptly.
class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    // A root context that ends only when cancelled.
    static ContextPtr background();
    static ContextPtr withCancel(const ContextPtr& parent);
    static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);
    static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Ends this context and every child; later calls do nothing.
    void cancel();

    // Cancelled (here or by a parent) or past the deadline.
    bool done() const;
    bool cancelled() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // Time left before the deadline, or std::nullopt when there is none.
    std::optional<Clock::duration> remaining() const;

    // Waits until the context ends or the time comes; true when the context ended.
    bool waitUntil(Clock::time_point until);
    bool waitFor(Clock::duration d) { return waitUntil(Clock::now() + d); }
    void wait();
    // Waits until `ready` holds or the context ends; true when `ready` held. `ready` is checked
    // under the context's lock after every notify(), so it must be cheap and must not block.
    bool waitFor(Clock::duration d, const std::function<bool()>& ready);
    // Wakes waiters of waitFor(d, ready) so that they check their condition again.
    void notify();

    // Runs `fn` once when the context is cancelled (at once if it already is). The callback runs
    // under the context's lock: it must not block and must not use this context. Destroying the
    // returned hook unregisters it, waiting for a running call to finish.
    class Hook {
    public:
        Hook() = default;
        Hook(Hook&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) { other.owner_.reset(); }
        Hook& operator=(Hook&& other) noexcept;
        ~Hook() { reset(); }
        void reset();

    private:
        friend class Context;
        Hook(ContextPtr owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        ContextPtr owner_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Hook onCancel(std::function<void()> fn);

private:
    struct Token {};

public:
    Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline);

private:
    static ContextPtr make(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
    void cancelLocked(std::unique_lock<std::mutex>& lock);

    const ContextPtr parent_;
    const std::optional<Clock::time_point> deadline_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    std::vector<Context*> children_;
    std::map<std::uint64_t, std::function<void()>> hooks_;
    std::uint64_t nextHook_ = 1;
};

// Cancels a context on every way out of a scope, so that nothing started under it outlives the
// work it was made for.
struct CancelOnExit {
    explicit CancelOnExit(ContextPtr context) : ctx(std::move(context)) {}
    ~CancelOnExit() { ctx->cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

    const ContextPtr ctx;
};

// A periodic clock that keeps at most one missed tick, so work that overruns its period is
// followed at once by the next round and never by a burst.
class Ticker {
public:
    explicit Ticker(Context::Clock::duration period, Context::Clock::time_point start = Context::Clock::now());
    // Waits for the next tick; false when the context ended first.
    bool wait(Context& ctx);

private:
    Context::Clock::duration period_;
    Context::Clock::time_point next_;
};

}  // namespace tolvera
