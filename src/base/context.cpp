#include "base/context.hpp"

#include <algorithm>

namespace tolvera {

Context::Context(Token, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

ContextPtr Context::make(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
    if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
    auto ctx = std::make_shared<Context>(Token{}, parent, deadline);
    if (parent) {
        std::lock_guard lock(parent->mu_);
        if (parent->cancelled_) {
            ctx->cancelled_ = true;
        } else {
            parent->children_.push_back(ctx.get());
        }
    }
    return ctx;
}

ContextPtr Context::background() { return make(nullptr, std::nullopt); }
ContextPtr Context::withCancel(const ContextPtr& parent) { return make(parent, std::nullopt); }
ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
    return make(parent, Clock::now() + timeout);
}
ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) { return make(parent, deadline); }

Context::~Context() {
    // Locks only the parent: locks are always taken parent first, so this cannot deadlock with a
    // cancel running down the tree, which may still reach this object until we are unlinked.
    if (parent_) {
        std::lock_guard lock(parent_->mu_);
        std::erase(parent_->children_, this);
    }
}

void Context::cancel() {
    std::unique_lock lock(mu_);
    cancelLocked(lock);
}

void Context::cancelLocked(std::unique_lock<std::mutex>& lock) {
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [id, fn] : hooks_) fn();
    hooks_.clear();
    for (Context* child : children_) {
        std::unique_lock childLock(child->mu_);
        child->cancelLocked(childLock);
    }
    children_.clear();
    cv_.notify_all();
    (void)lock;
}

bool Context::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

bool Context::done() const {
    if (deadline_ && Clock::now() >= *deadline_) return true;
    return cancelled();
}

std::optional<Context::Clock::duration> Context::remaining() const {
    if (!deadline_) return std::nullopt;
    return std::max(Clock::duration::zero(), *deadline_ - Clock::now());
}

bool Context::waitUntil(Clock::time_point until) {
    bool byDeadline = deadline_ && *deadline_ <= until;
    Clock::time_point end = byDeadline ? *deadline_ : until;
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, end, [&] { return cancelled_; });
    if (cancelled_) return true;
    return byDeadline && Clock::now() >= *deadline_;
}

void Context::wait() {
    std::unique_lock lock(mu_);
    if (deadline_) {
        cv_.wait_until(lock, *deadline_, [&] { return cancelled_; });
    } else {
        cv_.wait(lock, [&] { return cancelled_; });
    }
}

bool Context::waitFor(Clock::duration d, const std::function<bool()>& ready) {
    Clock::time_point end = Clock::now() + d;
    if (deadline_) end = std::min(end, *deadline_);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, end, [&] { return cancelled_ || ready(); });
    return !cancelled_ && ready();
}

void Context::notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
}

Context::Hook Context::onCancel(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (cancelled_) {
        lock.unlock();
        fn();
        return Hook{};
    }
    std::uint64_t id = nextHook_++;
    hooks_.emplace(id, std::move(fn));
    lock.unlock();
    // The hook keeps a strong reference so unregistering never touches a dead context.
    return Hook(shared_from_this(), id);
}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
        other.owner_.reset();
    }
    return *this;
}

void Context::Hook::reset() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mu_);
        owner_->hooks_.erase(id_);
    }
    owner_.reset();
}

Ticker::Ticker(Context::Clock::duration period, Context::Clock::time_point start)
    : period_(period), next_(start + period) {}

bool Ticker::wait(Context& ctx) {
    auto now = Context::Clock::now();
    if (now >= next_) {
        // One held tick: fire now, and drop any further ticks that fell due meanwhile.
        auto missed = (now - next_) / period_;
        next_ += period_ * (missed + 1);
        return !ctx.done();
    }
    if (ctx.waitUntil(next_)) return false;
    next_ += period_;
    return true;
}

}  // namespace tolvera
