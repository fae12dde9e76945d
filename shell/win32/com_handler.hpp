#pragma once

// A COM object that answers one SDK callback interface (completion or event handler) with a
// function. Windows build only.

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tolvera::win32shell {

template <class I, class Method>
class Handler;

template <class I, class... Args>
class Handler<I, HRESULT (STDMETHODCALLTYPE I::*)(Args...)> final : public I {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    std::atomic<ULONG> refs_{1};
};

template <class I, class F>
Microsoft::WRL::ComPtr<I> handler(const IID& iid, F fn) {
    Microsoft::WRL::ComPtr<I> p;
    p.Attach(new Handler<I, decltype(&I::Invoke)>(iid, std::move(fn)));
    return p;
}

}  // namespace tolvera::win32shell
