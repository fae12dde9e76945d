#pragma once

// COM objects of the program's own: the IUnknown part, and one that answers an SDK callback
// interface (completion or event handler) with a function. Windows build only.

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tolvera::win32shell {

// The IUnknown part of a COM object that answers one interface; created with one reference.
template <class I>
class ComObject : public I {
public:
    explicit ComObject(const IID& iid) : iid_(iid) {}
    virtual ~ComObject() = default;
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

private:
    const IID& iid_;
    std::atomic<ULONG> refs_{1};
};

template <class I, class Method>
class Handler;

template <class I, class... Args>
class Handler<I, HRESULT (STDMETHODCALLTYPE I::*)(Args...)> final : public ComObject<I> {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> fn) : ComObject<I>(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    std::function<HRESULT(Args...)> fn_;
};

template <class I, class F>
Microsoft::WRL::ComPtr<I> handler(const IID& iid, F fn) {
    Microsoft::WRL::ComPtr<I> p;
    p.Attach(new Handler<I, decltype(&I::Invoke)>(iid, std::move(fn)));
    return p;
}

}  // namespace tolvera::win32shell
