#pragma once

#include <chrono>
#include <functional>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "core/companion.hpp"

namespace tolvera {

// How often a sign-in asks the service whether the browser side is done, and how long the whole
// sign-in may take.
inline constexpr std::chrono::milliseconds kLoginPollPeriod{3'000};
inline constexpr std::chrono::milliseconds kLoginLimit{300'000};

// The sign-in of the companion's account: it runs as a companion task, stores the token and the
// user in the companion's state, and ends on a sign-out, a cancel or its limit.
class SignIn {
public:
    explicit SignIn(Companion& companion) : c_(companion) {}

    // Tests shorten them; set them before calling Login.
    struct Timings {
        std::chrono::milliseconds poll = kLoginPollPeriod;
        std::chrono::milliseconds limit = kLoginLimit;
    };
    Timings timings;

    Status Login();
    void CancelLogin();
    void Logout();

private:
    Companion& c_;
    std::function<void()> loginCancel_ GUARDED_BY(c_.mu);
};

}  // namespace tolvera
