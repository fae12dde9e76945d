#include "process_failures.hpp"

#include <wrl/client.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "platform/files.hpp"
#include "platform/system_info.hpp"
#include "platform/win32.hpp"
#include "webview2_texts.hpp"

namespace tolvera::win32shell {

namespace {

using Microsoft::WRL::ComPtr;
using nlohmann::json;

std::string takeString(LPWSTR s) {
    std::string text = s ? win::toUtf8(s) : std::string();
    if (s) CoTaskMemFree(s);
    return text;
}

const char* kindName(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return "browser process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return "renderer exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return "renderer unresponsive";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return "frame renderer exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED: return "utility process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED: return "sandbox helper exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED: return "GPU process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED: return "plugin process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED: return "plugin broker exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED: return "unknown process exited";
    }
    return "process failed";
}

const char* reasonName(COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    switch (reason) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED: return "unexpected";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE: return "unresponsive";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED: return "terminated";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED: return "crashed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED: return "launch failed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY: return "out of memory";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED: return "profile deleted";
    }
    return "unknown";
}


// The file's name alone: the player needs no folder to tell their security program which file it is.
std::string fileNameOf(const std::string& path) {
    auto wide = win::toWide(path);
    return wide ? win::toUtf8(std::filesystem::path(*wide).filename().wstring()) : std::string();
}

bool isRenderer(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    return kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
           kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED;
}

}  // namespace

std::string utcText(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_s(&parts, &t) != 0) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::optional<ProcessFailure> readProcessFailure(ICoreWebView2ProcessFailedEventArgs* args,
                                                 std::chrono::system_clock::time_point now) {
    ProcessFailure failure;
    if (!args || FAILED(args->get_ProcessFailedKind(&failure.kind))) return std::nullopt;
    failure.at = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Runtimes before these interfaces tell the kind only.
    ComPtr<ICoreWebView2ProcessFailedEventArgs2> args2;
    if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2,
                                       reinterpret_cast<void**>(args2.GetAddressOf())))) {
        COREWEBVIEW2_PROCESS_FAILED_REASON reason;
        if (SUCCEEDED(args2->get_Reason(&reason))) failure.reason = reason;
        int exitCode = 0;
        if (SUCCEEDED(args2->get_ExitCode(&exitCode))) failure.exitCode = exitCode;
        LPWSTR description = nullptr;
        if (SUCCEEDED(args2->get_ProcessDescription(&description))) failure.description = takeString(description);
        else takeString(description);
    }
    ComPtr<ICoreWebView2ProcessFailedEventArgs3> args3;
    if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs3,
                                       reinterpret_cast<void**>(args3.GetAddressOf())))) {
        LPWSTR module = nullptr;
        if (SUCCEEDED(args3->get_FailureSourceModulePath(&module))) failure.module = takeString(module);
        else takeString(module);
    }
    return failure;
}

std::string describeProcessFailure(const ProcessFailure& f) {
    std::string text = utcText(f.at) + " " + kindName(f.kind);
    if (f.reason) text += std::string(", reason ") + reasonName(*f.reason);
    if (f.exitCode) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(*f.exitCode));
        text += std::string(", exit code ") + code;
    }
    if (!f.description.empty()) text += ", process \"" + f.description + "\"";
    if (!f.module.empty()) text += ", module " + f.module;
    return text;
}

void ProcessFailureLog::add(ProcessFailure failure) {
    failures_.push_back(std::move(failure));
    while (failures_.size() > kKept) failures_.pop_front();
}

std::string ProcessFailureLog::toJson() const {
    json list = json::array();
    for (const auto& f : failures_) {
        json item = {{"at", f.at}, {"kind", int(f.kind)}, {"description", f.description}, {"module", f.module}};
        if (f.reason) item["reason"] = int(*f.reason);
        if (f.exitCode) item["exitCode"] = *f.exitCode;
        list.push_back(std::move(item));
    }
    json out = {{"failures", std::move(list)}};
    if (gpuOffSince_) out["gpuOffSince"] = *gpuOffSince_;
    return out.dump(1, ' ', false, json::error_handler_t::replace);
}

ProcessFailureLog ProcessFailureLog::fromJson(std::string_view text) {
    ProcessFailureLog log;
    auto value = json::parse(text, nullptr, false);
    if (!value.is_object()) return log;
    auto integer = [](const json& item, const char* name) -> std::optional<std::int64_t> {
        auto found = item.find(name);
        if (found == item.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<std::int64_t>();
    };
    auto textOf = [](const json& item, const char* name) {
        auto found = item.find(name);
        return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (auto list = value.find("failures"); list != value.end() && list->is_array()) {
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            auto at = integer(item, "at");
            auto kind = integer(item, "kind");
            if (!at || !kind) continue;
            ProcessFailure f;
            f.at = *at;
            f.kind = COREWEBVIEW2_PROCESS_FAILED_KIND(*kind);
            if (auto reason = integer(item, "reason")) f.reason = COREWEBVIEW2_PROCESS_FAILED_REASON(*reason);
            if (auto code = integer(item, "exitCode")) f.exitCode = std::int32_t(*code);
            f.description = textOf(item, "description");
            f.module = textOf(item, "module");
            log.add(std::move(f));
        }
    }
    if (auto since = integer(value, "gpuOffSince")) log.gpuTurnedOff(*since);
    return log;
}

ProcessFailureLog& processFailureLog() {
    static ProcessFailureLog log;
    return log;
}

Status saveProcessFailures(const ProcessFailureLog& log, const std::filesystem::path& folder) {
    const auto file = folder / kProcessFailureFileName;
    auto temp = file;
    temp += L".tmp";
    return platform::writeFileDurably(temp, file, log.toJson());
}

ProcessFailureLog loadProcessFailures(const std::filesystem::path& folder) {
    auto file = platform::ReadOnlyFile::open(folder / kProcessFailureFileName, platform::Links::Refuse);
    if (!file) return {};
    std::string text;
    char buffer[4096];
    // A file of ten failures is a few kilobytes; anything much larger is not ours.
    while (text.size() < 256 * 1024) {
        auto got = file->read(buffer, sizeof buffer);
        if (!got || *got == 0) break;
        text.append(buffer, *got);
    }
    return ProcessFailureLog::fromJson(text);
}

bool noteProcessFailure(ICoreWebView2ProcessFailedEventArgs* args, GpuFallback& gpu) {
    auto now = std::chrono::system_clock::now();
    auto failure = readProcessFailure(args, now);
    if (!failure) return false;
    auto& log = processFailureLog();
    bool turnOff = failure->kind == COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED &&
                   gpu.onGpuFailure(GpuFallback::Clock::now());
    log.add(std::move(*failure));
    if (turnOff) log.gpuTurnedOff(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // The report for support is another process: it reads the file. Nobody is told when it cannot
    // be written; the page's recovery does not wait for it.
    if (auto folder = platform::ownDataFolder()) {
        if (auto saved = saveProcessFailures(log, *folder); !saved) {
            std::fprintf(stderr, "cannot keep the web view's failures: %s\n", saved.error().text.c_str());
        }
    }
    return turnOff;
}

std::string invalidImageHashText(const std::string& module) {
    std::string named = module.empty() ? std::string() : " (막힌 파일: " + module + ")";
    return "보안 프로그램이 웹 화면에 넣으려던 코드를 Windows가 막아서 톨베라 리포지드의 화면을 표시하지 못했습니다" + named +
           ".\n\n백신이나 보안 프로그램을 최신으로 업데이트하거나, 그 프로그램에서 톨베라 리포지드와 "
           "Microsoft Edge WebView2(msedgewebview2.exe)를 검사 예외로 등록한 뒤 프로그램을 다시 실행하세요.";
}

std::string pageKeepsFailingText(const ProcessFailureLog& log) {
    // The renderer's own failures only: a GPU process stopped the same way does not keep the page away.
    for (auto it = log.failures().rbegin(); it != log.failures().rend(); ++it) {
        if (!isRenderer(it->kind)) continue;
        if (it->exitCode && std::uint32_t(*it->exitCode) == kInvalidImageHash) {
            return invalidImageHashText(fileNameOf(it->module));
        }
        break;
    }
    return kPageKeepsFailingText;
}

}  // namespace tolvera::win32shell
