#pragma once

// What the shell does when a process of the web view fails. A renderer that ended is brought back
// by a reload, a browser process that ended by a new web view. A renderer that stops answering is
// often only busy (a long script, a loaded machine): the runtime repeats its report (about every
// 15 s) for as long as that lasts, and only a renderer that stays silent for a while earns a
// reload. Everything else the runtime recovers by itself.

#include <windows.h>

#include <WebView2.h>

#include <chrono>

namespace tolvera::win32shell {

enum class PageFailure { BrowserExited, RendererExited, RendererUnresponsive, Other };
enum class PageRecovery { None, Reload, NewWebView };

// The runtime's kind of failed process, as the policy sees it.
PageFailure pageFailureOf(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

class PageFailurePolicy {
public:
    using Clock = std::chrono::steady_clock;
    // How long the renderer may stay unresponsive before the page is reloaded.
    static constexpr auto kPatience = std::chrono::seconds(30);

    PageRecovery onFailure(PageFailure failure, Clock::time_point now) {
        switch (failure) {
        case PageFailure::BrowserExited:
            inSpell_ = false;
            return PageRecovery::NewWebView;
        case PageFailure::RendererExited:
            inSpell_ = false;
            return PageRecovery::Reload;
        case PageFailure::RendererUnresponsive:
            // The runtime reports only while the user gives input, so the time between two reports
            // says nothing of whether the renderer answered in between; the page's own messages do.
            if (!inSpell_) spellStart_ = now;
            inSpell_ = true;
            if (now - spellStart_ < kPatience) return PageRecovery::None;
            // The reload starts a new wait: a page still hanging after it needs as long again.
            inSpell_ = false;
            return PageRecovery::Reload;
        case PageFailure::Other:
            break;
        }
        return PageRecovery::None;
    }

    // The page posted a message: its renderer answers (the page reads the state several times a
    // second while its script runs), whatever reports came before.
    void pageAnswered() { inSpell_ = false; }

private:
    bool inSpell_ = false;  // unresponsive reports came and the page has said nothing since
    Clock::time_point spellStart_{};
};

}  // namespace tolvera::win32shell
