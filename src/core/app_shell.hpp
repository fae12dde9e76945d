#pragma once

#include <string>

#include "base/error.hpp"

namespace tolvera {

// What the companion needs of the desktop shell. The shell implements it; tests use their own.
class AppShell {
public:
    virtual ~AppShell() = default;
    // Quits the application on its UI thread (runs the shutdown hook); callable from any thread.
    virtual void quit() = 0;
    // Opens the URL in the system's default browser, exactly as given.
    virtual Status openBrowser(const std::string& url) = 0;
};

}  // namespace tolvera
