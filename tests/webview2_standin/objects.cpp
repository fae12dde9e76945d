// The stand-in's small objects: requests, responses and their headers, event arguments, settings.
// Each refuses calls from a thread other than its owner's, as everything of the runtime does.

#include <shlwapi.h>

#include <map>
#include <set>

#include "standin.hpp"

namespace standin {

namespace {

// Asks a response of this runtime for itself; the real runtime accepts only its own objects.
// {5A0C1E34-7B1D-4F7E-9C39-2B8E44A1D6F1}
constexpr IID kOwnResponse = {0x5a0c1e34, 0x7b1d, 0x4f7e, {0x9c, 0x39, 0x2b, 0x8e, 0x44, 0xa1, 0xd6, 0xf1}};

bool sameName(const std::wstring& a, const wchar_t* b) { return b && _wcsicmp(a.c_str(), b) == 0; }

std::string readAll(IStream* stream) {
    std::string out;
    if (!stream) return out;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[16 * 1024];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
        out.append(buffer, got);
        if (FAILED(hr) || got == 0) break;
    }
    return out;
}

class HeaderIterator final : public Object<NotImplemented_ICoreWebView2HttpHeadersCollectionIterator> {
public:
    HeaderIterator(std::shared_ptr<const Owner> owner, HeaderList list)
        : Object({&IID_ICoreWebView2HttpHeadersCollectionIterator}), owner_(std::move(owner)), list_(std::move(list)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        if (HRESULT hr = owner_->check("ICoreWebView2HttpHeadersCollectionIterator::GetCurrentHeader"); FAILED(hr))
            return hr;
        if (!name || !value) return E_POINTER;
        if (at_ >= list_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
        *name = taskString(list_[at_].first);
        *value = taskString(list_[at_].second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        if (HRESULT hr = owner_->check("ICoreWebView2HttpHeadersCollectionIterator::get_HasCurrentHeader"); FAILED(hr))
            return hr;
        if (!has) return E_POINTER;
        *has = at_ < list_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        if (HRESULT hr = owner_->check("ICoreWebView2HttpHeadersCollectionIterator::MoveNext"); FAILED(hr)) return hr;
        if (!has) return E_POINTER;
        if (at_ < list_.size()) ++at_;
        *has = at_ < list_.size();
        return S_OK;
    }

private:
    std::shared_ptr<const Owner> owner_;
    HeaderList list_;
    size_t at_ = 0;
};

// What the request and response header collections share.
struct HeaderStore {
    std::shared_ptr<const Owner> owner;
    std::shared_ptr<HeaderList> list;

    HRESULT get(const char* call, LPCWSTR name, LPWSTR* value) const {
        if (HRESULT hr = owner->check(call); FAILED(hr)) return hr;
        if (!value) return E_POINTER;
        for (const auto& [n, v] : *list) {
            if (sameName(n, name)) {
                *value = taskString(v);
                return S_OK;
            }
        }
        *value = nullptr;
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT all(const char* call, LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) const {
        if (HRESULT hr = owner->check(call); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        HeaderList found;
        for (const auto& h : *list) {
            if (!name || sameName(h.first, name)) found.push_back(h);
        }
        *out = make<HeaderIterator>(owner, std::move(found)).Detach();
        return S_OK;
    }
    HRESULT contains(const char* call, LPCWSTR name, BOOL* out) const {
        if (HRESULT hr = owner->check(call); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = FALSE;
        for (const auto& h : *list) *out |= sameName(h.first, name);
        return S_OK;
    }
};

class RequestHeaders final : public Object<NotImplemented_ICoreWebView2HttpRequestHeaders> {
public:
    explicit RequestHeaders(HeaderStore store) : Object({&IID_ICoreWebView2HttpRequestHeaders}), s_(std::move(store)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return s_.get("ICoreWebView2HttpRequestHeaders::GetHeader", name, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return s_.all("ICoreWebView2HttpRequestHeaders::GetHeaders", name, out);
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override {
        return s_.contains("ICoreWebView2HttpRequestHeaders::Contains", name, out);
    }
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        if (HRESULT hr = s_.owner->check("ICoreWebView2HttpRequestHeaders::SetHeader"); FAILED(hr)) return hr;
        if (!name || !value) return E_INVALIDARG;
        std::erase_if(*s_.list, [&](const auto& h) { return sameName(h.first, name); });
        s_.list->emplace_back(name, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        if (HRESULT hr = s_.owner->check("ICoreWebView2HttpRequestHeaders::RemoveHeader"); FAILED(hr)) return hr;
        std::erase_if(*s_.list, [&](const auto& h) { return sameName(h.first, name); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return s_.all("ICoreWebView2HttpRequestHeaders::GetIterator", nullptr, out);
    }

private:
    HeaderStore s_;
};

class ResponseHeaders final : public Object<NotImplemented_ICoreWebView2HttpResponseHeaders> {
public:
    explicit ResponseHeaders(HeaderStore store) : Object({&IID_ICoreWebView2HttpResponseHeaders}), s_(std::move(store)) {}
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
        if (HRESULT hr = s_.owner->check("ICoreWebView2HttpResponseHeaders::AppendHeader"); FAILED(hr)) return hr;
        if (!name || !value) return E_INVALIDARG;
        s_.list->emplace_back(name, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* out) override {
        return s_.contains("ICoreWebView2HttpResponseHeaders::Contains", name, out);
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return s_.get("ICoreWebView2HttpResponseHeaders::GetHeader", name, value);
    }
    HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return s_.all("ICoreWebView2HttpResponseHeaders::GetHeaders", name, out);
    }
    HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        return s_.all("ICoreWebView2HttpResponseHeaders::GetIterator", nullptr, out);
    }

private:
    HeaderStore s_;
};

class Response final : public Object<NotImplemented_ICoreWebView2WebResourceResponse> {
public:
    Response(std::shared_ptr<const Owner> owner, IStream* content, int status, std::wstring reason, HeaderList headers)
        : Object({&IID_ICoreWebView2WebResourceResponse}),
          owner_(std::move(owner)),
          content_(content),
          status_(status),
          reason_(std::move(reason)),
          headers_(std::make_shared<HeaderList>(std::move(headers))) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out && IsEqualIID(riid, kOwnResponse)) {
            AddRef();
            *out = this;
            return S_OK;
        }
        return Object::QueryInterface(riid, out);
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::get_Content"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ComPtr<IStream>(content_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::put_Content"); FAILED(hr)) return hr;
        content_ = content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::get_Headers"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = make<ResponseHeaders>(HeaderStore{owner_, headers_}).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::get_StatusCode"); FAILED(hr)) return hr;
        if (!status) return E_POINTER;
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::put_StatusCode"); FAILED(hr)) return hr;
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::get_ReasonPhrase"); FAILED(hr)) return hr;
        if (!reason) return E_POINTER;
        *reason = taskString(reason_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceResponse::put_ReasonPhrase"); FAILED(hr)) return hr;
        reason_ = reason ? reason : L"";
        return S_OK;
    }

    // The response as it goes to the page: the body read through the program's IStream.
    ResponseData read() const { return {status_, reason_, *headers_, readAll(content_.Get())}; }

private:
    std::shared_ptr<const Owner> owner_;
    ComPtr<IStream> content_;
    int status_;
    std::wstring reason_;
    std::shared_ptr<HeaderList> headers_;
};

class Request final : public Object<NotImplemented_ICoreWebView2WebResourceRequest> {
public:
    Request(std::shared_ptr<const Owner> owner, RequestData data)
        : Object({&IID_ICoreWebView2WebResourceRequest}),
          owner_(std::move(owner)),
          uri_(std::move(data.uri)),
          method_(std::move(data.method)),
          headers_(std::make_shared<HeaderList>(std::move(data.headers))) {
        if (!data.body.empty()) {
            content_.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(data.body.data()), UINT(data.body.size())));
        }
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::get_Uri"); FAILED(hr)) return hr;
        if (!uri) return E_POINTER;
        *uri = taskString(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::put_Uri"); FAILED(hr)) return hr;
        uri_ = uri ? uri : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::get_Method"); FAILED(hr)) return hr;
        if (!method) return E_POINTER;
        *method = taskString(method_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::put_Method"); FAILED(hr)) return hr;
        method_ = method ? method : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::get_Content"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ComPtr<IStream>(content_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::put_Content"); FAILED(hr)) return hr;
        content_ = content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequest::get_Headers"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = make<RequestHeaders>(HeaderStore{owner_, headers_}).Detach();
        return S_OK;
    }

private:
    std::shared_ptr<const Owner> owner_;
    std::wstring uri_, method_;
    std::shared_ptr<HeaderList> headers_;
    ComPtr<IStream> content_;
};

class WebResourceRequestedArgs final : public Object<NotImplemented_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    WebResourceRequestedArgs(std::shared_ptr<const Owner> owner, RequestData data,
                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs}),
          owner_(owner),
          request_(make<Request>(owner, std::move(data))),
          context_(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequestedEventArgs::get_Request"); FAILED(hr)) return hr;
        if (!out) return E_POINTER;
        *out = ComPtr<ICoreWebView2WebResourceRequest>(request_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequestedEventArgs::get_Response"); FAILED(hr))
            return hr;
        if (!out) return E_POINTER;
        // Before the program puts one, the runtime offers an empty response of its own.
        if (!response_) response_ = newResponse(owner_, nullptr, 200, L"OK", L"");
        *out = ComPtr<ICoreWebView2WebResourceResponse>(response_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequestedEventArgs::put_Response"); FAILED(hr))
            return hr;
        ComPtr<IUnknown> own;
        if (!response || FAILED(response->QueryInterface(kOwnResponse, reinterpret_cast<void**>(own.GetAddressOf())))) {
            return violation(E_INVALIDARG, "put_Response with a response the runtime did not make");
        }
        response_ = response;
        set_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext"); FAILED(hr))
            return hr;
        if (!context) return E_POINTER;
        *context = context_;
        return S_OK;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response() const {
        return set_ ? response_ : ComPtr<ICoreWebView2WebResourceResponse>();
    }

private:
    std::shared_ptr<const Owner> owner_;
    ComPtr<ICoreWebView2WebResourceRequest> request_;
    ComPtr<ICoreWebView2WebResourceResponse> response_;
    bool set_ = false;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class NavigationStartingArgs final : public Object<NotImplemented_ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::shared_ptr<const Owner> owner, std::wstring uri, bool user, UINT64 id)
        : Object({&IID_ICoreWebView2NavigationStartingEventArgs}), owner_(std::move(owner)), uri_(std::move(uri)),
          user_(user), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::get_Uri"); FAILED(hr)) return hr;
        if (!uri) return E_POINTER;
        *uri = taskString(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated"); FAILED(hr))
            return hr;
        if (!user) return E_POINTER;
        *user = user_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::get_IsRedirected"); FAILED(hr))
            return hr;
        if (!redirected) return E_POINTER;
        *redirected = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::get_Cancel"); FAILED(hr)) return hr;
        if (!cancel) return E_POINTER;
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::put_Cancel"); FAILED(hr)) return hr;
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationStartingEventArgs::get_NavigationId"); FAILED(hr))
            return hr;
        if (!id) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_; }

private:
    std::shared_ptr<const Owner> owner_;
    std::wstring uri_;
    bool user_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class NavigationCompletedArgs final : public Object<NotImplemented_ICoreWebView2NavigationCompletedEventArgs> {
public:
    NavigationCompletedArgs(std::shared_ptr<const Owner> owner, bool ok, UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS failure)
        : Object({&IID_ICoreWebView2NavigationCompletedEventArgs}), owner_(std::move(owner)), ok_(ok), id_(id), failure_(failure) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* ok) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess"); FAILED(hr)) return hr;
        if (!ok) return E_POINTER;
        *ok = ok_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationCompletedEventArgs::get_WebErrorStatus"); FAILED(hr))
            return hr;
        if (!status) return E_POINTER;
        *status = ok_ ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : failure_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NavigationCompletedEventArgs::get_NavigationId"); FAILED(hr))
            return hr;
        if (!id) return E_POINTER;
        *id = id_;
        return S_OK;
    }

private:
    std::shared_ptr<const Owner> owner_;
    bool ok_;
    UINT64 id_;
    COREWEBVIEW2_WEB_ERROR_STATUS failure_;
};

class NewWindowArgs final : public Object<NotImplemented_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    NewWindowArgs(std::shared_ptr<const Owner> owner, std::wstring uri)
        : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs}), owner_(std::move(owner)), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NewWindowRequestedEventArgs::get_Uri"); FAILED(hr)) return hr;
        if (!uri) return E_POINTER;
        *uri = taskString(uri_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NewWindowRequestedEventArgs::put_Handled"); FAILED(hr)) return hr;
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NewWindowRequestedEventArgs::get_Handled"); FAILED(hr)) return hr;
        if (!handled) return E_POINTER;
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
        if (HRESULT hr = owner_->check("ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated"); FAILED(hr))
            return hr;
        if (!user) return E_POINTER;
        *user = TRUE;
        return S_OK;
    }
    bool handled() const { return handled_; }

private:
    std::shared_ptr<const Owner> owner_;
    std::wstring uri_;
    BOOL handled_ = FALSE;
};

class WebMessageArgs final : public Object<NotImplemented_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    WebMessageArgs(std::shared_ptr<const Owner> owner, std::wstring source, std::string json)
        : Object({&IID_ICoreWebView2WebMessageReceivedEventArgs}), owner_(std::move(owner)), source_(std::move(source)),
          json_(std::move(json)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebMessageReceivedEventArgs::get_Source"); FAILED(hr)) return hr;
        if (!source) return E_POINTER;
        *source = taskString(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
        if (HRESULT hr = owner_->check("ICoreWebView2WebMessageReceivedEventArgs::get_WebMessageAsJson"); FAILED(hr))
            return hr;
        if (!json) return E_POINTER;
        *json = taskString(wide(json_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override;

private:
    std::shared_ptr<const Owner> owner_;
    std::wstring source_;
    std::string json_;
};

class ProcessFailedArgs final : public Object<NotImplemented_ICoreWebView2ProcessFailedEventArgs3> {
public:
    ProcessFailedArgs(std::shared_ptr<const Owner> owner, ProcessFailure failure)
        : Object({&IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2,
                  &IID_ICoreWebView2ProcessFailedEventArgs3}),
          owner_(std::move(owner)), failure_(std::move(failure)) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind"); FAILED(hr))
            return hr;
        if (!kind) return E_POINTER;
        *kind = failure_.kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs2::get_Reason"); FAILED(hr)) return hr;
        if (!reason) return E_POINTER;
        *reason = failure_.reason;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* exitCode) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs2::get_ExitCode"); FAILED(hr)) return hr;
        if (!exitCode) return E_POINTER;
        *exitCode = failure_.exitCode;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* description) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs2::get_ProcessDescription"); FAILED(hr))
            return hr;
        if (!description) return E_POINTER;
        *description = taskString(failure_.description);
        return S_OK;
    }
    // Only a frame's renderer has frames to name; the stand-in's page is one frame, so it never
    // reports that kind and the collection is always null, as the runtime gives it for the others.
    HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection** frames) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs2::get_FrameInfosForFailedProcess");
            FAILED(hr))
            return hr;
        if (!frames) return E_POINTER;
        *frames = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_FailureSourceModulePath(LPWSTR* module) override {
        if (HRESULT hr = owner_->check("ICoreWebView2ProcessFailedEventArgs3::get_FailureSourceModulePath"); FAILED(hr))
            return hr;
        if (!module) return E_POINTER;
        *module = taskString(failure_.module);
        return S_OK;
    }

private:
    std::shared_ptr<const Owner> owner_;
    ProcessFailure failure_;
};

// Every flag of the settings the program may read or set, by name, with the runtime's defaults.
class SettingsObject final : public Object<NotImplemented_ICoreWebView2Settings5> {
public:
    explicit SettingsObject(std::shared_ptr<const Owner> owner)
        : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                  &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5}),
          owner_(std::move(owner)) {}

#define STANDIN_FLAG(Name)                                                                          \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return get("get_" #Name, #Name, value); } \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put("put_" #Name, #Name, value); }
    STANDIN_FLAG(IsScriptEnabled)
    STANDIN_FLAG(IsWebMessageEnabled)
    STANDIN_FLAG(AreDefaultScriptDialogsEnabled)
    STANDIN_FLAG(IsStatusBarEnabled)
    STANDIN_FLAG(AreDevToolsEnabled)
    STANDIN_FLAG(AreDefaultContextMenusEnabled)
    STANDIN_FLAG(AreHostObjectsAllowed)
    STANDIN_FLAG(IsZoomControlEnabled)
    STANDIN_FLAG(IsBuiltInErrorPageEnabled)
    STANDIN_FLAG(AreBrowserAcceleratorKeysEnabled)
    STANDIN_FLAG(IsPasswordAutosaveEnabled)
    STANDIN_FLAG(IsGeneralAutofillEnabled)
    STANDIN_FLAG(IsPinchZoomEnabled)
#undef STANDIN_FLAG

    bool flag(const std::string& name) const { return flags_.at(name); }
    void journalSet() const {
        for (const auto& name : set_) journal("setting: " + name + (flags_.at(name) ? " true" : " false"));
    }

private:
    HRESULT get(const char* call, const char* name, BOOL* value) const {
        if (HRESULT hr = owner_->check(call); FAILED(hr)) return hr;
        if (!value) return E_POINTER;
        *value = flags_.at(name);
        return S_OK;
    }
    HRESULT put(const char* call, const char* name, BOOL value) {
        if (HRESULT hr = owner_->check(call); FAILED(hr)) return hr;
        flags_[name] = value != FALSE;
        set_.insert(name);
        return S_OK;
    }

    std::shared_ptr<const Owner> owner_;
    std::set<std::string> set_;
    std::map<std::string, bool> flags_{
        {"IsScriptEnabled", true},          {"IsWebMessageEnabled", true},
        {"AreDefaultScriptDialogsEnabled", true}, {"IsStatusBarEnabled", true},
        {"AreDevToolsEnabled", true},       {"AreDefaultContextMenusEnabled", true},
        {"AreHostObjectsAllowed", true},    {"IsZoomControlEnabled", true},
        {"IsBuiltInErrorPageEnabled", true}, {"AreBrowserAcceleratorKeysEnabled", true},
        {"IsPasswordAutosaveEnabled", false}, {"IsGeneralAutofillEnabled", true},
        {"IsPinchZoomEnabled", true},
    };
};

}  // namespace

}  // namespace standin

#include <nlohmann/json.hpp>

namespace standin {

namespace {

HRESULT STDMETHODCALLTYPE WebMessageArgs::TryGetWebMessageAsString(LPWSTR* text) {
    if (HRESULT hr = owner_->check("ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString"); FAILED(hr))
        return hr;
    if (!text) return E_POINTER;
    *text = nullptr;
    auto value = nlohmann::json::parse(json_, nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    *text = taskString(wide(value.get<std::string>()));
    return S_OK;
}

}  // namespace

HeaderList parseHeaderText(const wchar_t* text) {
    HeaderList out;
    std::wstring all = text ? text : L"";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L"\r\n", start);
        if (end == std::wstring::npos) end = all.size();
        std::wstring line = all.substr(start, end - start);
        start = end + 2;
        size_t colon = line.find(L':');
        if (colon == std::wstring::npos || colon == 0) continue;
        size_t value = line.find_first_not_of(L" \t", colon + 1);
        out.emplace_back(line.substr(0, colon), value == std::wstring::npos ? L"" : line.substr(value));
    }
    return out;
}

ComPtr<ICoreWebView2WebResourceResponse> newResponse(std::shared_ptr<const Owner> owner, IStream* content, int status,
                                                     const wchar_t* reason, const wchar_t* headers) {
    return make<Response>(std::move(owner), content, status, reason ? reason : L"", parseHeaderText(headers));
}

bool readResponse(ICoreWebView2WebResourceResponse* response, ResponseData& out) {
    Response* own = nullptr;
    if (!response || FAILED(response->QueryInterface(kOwnResponse, reinterpret_cast<void**>(&own)))) return false;
    out = own->read();
    own->Release();
    return true;
}

WebResourceRequest newWebResourceRequest(std::shared_ptr<const Owner> owner, RequestData request,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    auto args = make<WebResourceRequestedArgs>(std::move(owner), std::move(request), context);
    WebResourceRequest out;
    out.args = args;
    out.response = [args] { return args->response(); };
    return out;
}

NavigationStarting newNavigationStarting(std::shared_ptr<const Owner> owner, const std::wstring& uri,
                                         bool userInitiated, UINT64 navigationId) {
    auto args = make<NavigationStartingArgs>(std::move(owner), uri, userInitiated, navigationId);
    return {args, [args] { return args->cancelled(); }};
}

ComPtr<ICoreWebView2NavigationCompletedEventArgs> newNavigationCompleted(std::shared_ptr<const Owner> owner, bool ok,
                                                                         UINT64 navigationId, bool cancelled) {
    return make<NavigationCompletedArgs>(std::move(owner), ok, navigationId,
                                         cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
                                                   : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
}

NewWindowRequested newNewWindowRequested(std::shared_ptr<const Owner> owner, const std::wstring& uri) {
    auto args = make<NewWindowArgs>(std::move(owner), uri);
    return {args, [args] { return args->handled(); }};
}

ComPtr<ICoreWebView2WebMessageReceivedEventArgs> newWebMessage(std::shared_ptr<const Owner> owner,
                                                               const std::wstring& source, const std::string& json) {
    return make<WebMessageArgs>(std::move(owner), source, json);
}

ProcessFailure ProcessFailure::of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    ProcessFailure failure;
    failure.kind = kind;
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        failure.reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        failure.reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE;
        failure.exitCode = STILL_ACTIVE;
        break;
    default:
        failure.reason = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
        failure.exitCode = int(0xC0000005);  // an access violation, the commonest crash
        break;
    }
    return failure;
}

ComPtr<ICoreWebView2ProcessFailedEventArgs> newProcessFailed(std::shared_ptr<const Owner> owner, ProcessFailure failure) {
    return make<ProcessFailedArgs>(std::move(owner), std::move(failure));
}

Settings newSettings(std::shared_ptr<const Owner> owner) {
    auto settings = make<SettingsObject>(std::move(owner));
    return {settings, [settings] { return settings->flag("IsWebMessageEnabled"); }, [settings] { settings->journalSet(); },
            [settings] { return settings->flag("AreDefaultScriptDialogsEnabled"); }};
}

}  // namespace standin
