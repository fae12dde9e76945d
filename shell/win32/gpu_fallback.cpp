#include "gpu_fallback.hpp"

#include <algorithm>

#include "com_handler.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

LPWSTR taskString(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

// The loader reads every property. The oldest runtime the shell accepts is the one it is
// compatible with; no language is forced, and no single sign-on is wanted.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    explicit EnvironmentOptions(std::wstring arguments)
        : ComObject(IID_ICoreWebView2EnvironmentOptions), arguments_(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return get(arguments_, value); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return put(arguments_, value); }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(language_, value); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return get(target_, value); }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return put(target_, value); }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = singleSignOn_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        singleSignOn_ = allow;
        return S_OK;
    }

private:
    static HRESULT get(const std::wstring& from, LPWSTR* value) {
        if (!value) return E_POINTER;
        *value = taskString(from);
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT put(std::wstring& to, LPCWSTR value) {
        to = value ? value : L"";
        return S_OK;
    }

    std::wstring arguments_;
    std::wstring language_;
    std::wstring target_ = kMinimumRuntimeVersion;
    BOOL singleSignOn_ = FALSE;
};

}  // namespace

Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> newEnvironmentOptions(const std::wstring& browserArguments) {
    Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> options;
    options.Attach(new EnvironmentOptions(browserArguments));
    return options;
}

GpuFallback& gpuFallback() {
    static GpuFallback fallback;
    return fallback;
}

}  // namespace tolvera::win32shell
