// The service client over WinHTTP against the dev service on loopback.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "dev_service_remote.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

struct Answer {
    std::string name;
    std::int64_t count = 0;
};
void from_json(const nlohmann::json& j, Answer& a) {
    json_field::read(j, "name", a.name);
    json_field::read(j, "count", a.count);
}

class ServiceClientWindows : public ::testing::Test {
protected:
    void SetUp() override { TOLVERA_NEED_DEV_SERVICE(); }
    ContextPtr ctx = Context::background();
};

TEST_F(ServiceClientWindows, StatusAndErrorTable) {
    struct Case {
        const char* name;
        RemoteAnswer answer;
        bool withTarget;
        std::int64_t status;
        const char* error;  // nullptr: success
    } cases[] = {
        {"200 decoded", {200, R"({"name":"x","count":2})"}, true, 200, nullptr},
        {"200 without target is not read", {200, "not json"}, false, 200, nullptr},
        {"201 is a success too", {201, R"({"name":"x","count":2})"}, true, 201, nullptr},
        {"200 with empty body", {200, ""}, true, 200, "서버 응답 형식이 올바르지 않습니다"},
        {"200 with HTML", {200, "<html></html>", "text/html"}, true, 200, "서버 응답 형식이 올바르지 않습니다"},
        {"204 with target", {204, ""}, true, 204, nullptr},
        {"304 without location is an ordinary answer", {304, ""}, true, 304, "서버가 요청을 거부했습니다 (HTTP 304)"},
        {"401", {401, R"({"error":"x"})"}, true, 401, "서버가 요청을 거부했습니다 (HTTP 401)"},
        {"404", {404, ""}, false, 404, "서버가 요청을 거부했습니다 (HTTP 404)"},
        {"503", {503, "down"}, true, 503, "서버가 요청을 거부했습니다 (HTTP 503)"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = freshPath("table");
        devScript("GET", path, tc.answer);
        Answer target{"untouched", 99};
        ApiResult r = tc.withTarget ? api(ctx, path, "", std::nullopt, &target) : api(ctx, path, "");
        EXPECT_EQ(r.status, tc.status);
        if (tc.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->text, tc.error);
        } else {
            EXPECT_FALSE(r.error) << r.error->text;
        }
        bool decoded = tc.answer.status / 100 == 2 && tc.answer.status != 204 && !tc.error && tc.withTarget;
        EXPECT_EQ(target.name, decoded ? "x" : "untouched");
    }
}

TEST_F(ServiceClientWindows, RedirectsAreRefused) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        std::string moved = freshPath("moved"), target = freshPath("target");
        devScript("GET", moved, {status, "", "text/plain", 0, *devServiceOrigin() + target});
        devScript("GET", target, {200, R"({"name":"followed"})"});
        Answer answer;
        ApiResult r = api(ctx, moved, "", std::nullopt, &answer);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
        EXPECT_TRUE(devRequestsTo(target).empty());
    }
}

TEST_F(ServiceClientWindows, AnswerSizeLimit) {
    // A JSON text of exactly n bytes: a string padded to length.
    auto body = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
    std::string exactPath = freshPath("exact"), overPath = freshPath("over");
    devScript("GET", exactPath, {200, body(1'048'576)});
    devScript("GET", overPath, {200, body(1'048'577)});
    std::string target;
    ApiResult exact = api(ctx, exactPath, "", std::nullopt, &target);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(target.size(), 1'048'574u);

    ApiResult over = api(ctx, overPath, "", std::nullopt, &target);
    EXPECT_EQ(over.status, 200);
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->text, "response too large");
}

TEST_F(ServiceClientWindows, SendsOnlyTheHeadersItNeeds) {
    std::string path = freshPath("echo");
    devScript("GET", path, {204, ""});
    devScript("POST", path, {204, ""});
    EXPECT_TRUE(api(ctx, path, "").ok());
    EXPECT_TRUE(api(ctx, path, "tok-123", nlohmann::json::object()).ok());
    auto seen = devRequestsTo(path);
    ASSERT_EQ(seen.size(), 2u);

    // Beside the two of the program, only what HTTP itself needs: no agent, no cookie, no
    // accepted types.
    const std::set<std::string> transport = {"host", "connection", "content-length"};
    for (const auto& r : seen) {
        for (const auto& [name, value] : r.headers) {
            if (name == "authorization" || name == "content-type") continue;
            EXPECT_TRUE(transport.contains(name)) << r.method << " sent " << name << ": " << value;
        }
    }
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_FALSE(seen[0].headers.contains("authorization"));
    EXPECT_FALSE(seen[0].headers.contains("content-type"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].headers["authorization"], "Bearer tok-123");
    EXPECT_EQ(seen[1].headers["content-type"], "application/json");
}

// The fragment of an address is the client's alone: the request target ends before it.
TEST_F(ServiceClientWindows, AFragmentNeverGoesIntoTheRequest) {
    struct Case {
        const char* suffix;
        const char* query;
    } cases[] = {{"#section", ""}, {"?flow=a#section", "flow=a"}, {"?flow=a", "flow=a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        std::string path = freshPath("fragment");
        devScript("GET", path, {204, ""});
        HttpRequest request;
        request.url = *devServiceOrigin() + path + c.suffix;
        HttpOutcome out = httpTransfer(ctx, request, [](long) { return true; }, [](std::string_view) { return true; });
        EXPECT_FALSE(out.error) << out.error->text;
        EXPECT_EQ(out.status, 204);
        auto seen = devRequestsTo(path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].query, c.query);
    }
}

TEST_F(ServiceClientWindows, BrokenBodyKeepsTheStatusAndTheReadFailure) {
    std::string path = freshPath("cut");
    devScript("GET", path, {200, R"({"name":"a long enough answer to cut in half"})", "application/json", 0, "", true});
    Answer target;
    ApiResult r = api(ctx, path, "", std::nullopt, &target);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->text, "서버 응답 형식이 올바르지 않습니다");
    EXPECT_NE(r.error->text, "서버 연결을 확인하세요");
}

TEST_F(ServiceClientWindows, NoServerMeansNoAnswer) {
    setServiceOriginForTesting("http://127.0.0.1:1");  // nothing listens on port 1
    ApiResult r = api(ctx, "/v1/me", "tok");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
}

// The bound is far below the service's delay: a request that waited for the answer would take 20 s.
constexpr auto kPrompt = 5s;

TEST_F(ServiceClientWindows, CancellingEndsAWaitingRequestPromptly) {
    std::string path = freshPath("slow");
    devScript("GET", path, {200, R"({})", "application/json", 20'000});
    auto reqCtx = Context::withCancel(ctx);
    std::thread canceller([&] {
        reqCtx->waitFor(200ms);  // the request is under way by then
        reqCtx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Answer target;
    ApiResult r = api(reqCtx, path, "", std::nullopt, &target);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
    EXPECT_LT(took, kPrompt);
}

TEST_F(ServiceClientWindows, CancellingEndsAStalledBodyPromptly) {
    // Half the body arrives, then the service stalls for 20 s.
    std::string path = freshPath("stall");
    devScript("GET", path, {200, "\"" + std::string(100'000, 'a') + "\"", "application/json", 0, "", true, 20'000});
    auto reqCtx = Context::withCancel(ctx);
    std::size_t received = 0;
    HttpRequest request;
    request.url = *devServiceOrigin() + path;
    auto start = std::chrono::steady_clock::now();
    HttpOutcome out = httpTransfer(
        reqCtx, request, [](long) { return true; },
        [&](std::string_view chunk) {
            received += chunk.size();
            if (received >= 50'000) reqCtx->cancel();  // the stalled half is all that will come
            return true;
        });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status, 200);
    ASSERT_TRUE(out.error);
    EXPECT_GE(received, 50'000u);
    EXPECT_LT(took, kPrompt);
}

TEST_F(ServiceClientWindows, DeadlineEndsAWaitingRequest) {
    std::string path = freshPath("slow");
    devScript("GET", path, {200, R"({})", "application/json", 20'000});
    auto start = std::chrono::steady_clock::now();
    ApiResult r = api(Context::withTimeout(ctx, 300ms), path, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");

    // An already ended context sends nothing.
    std::string unsent = freshPath("unsent");
    auto ended = Context::withCancel(ctx);
    ended->cancel();
    EXPECT_EQ(api(ended, unsent, "").status, 0);
    EXPECT_TRUE(devRequestsTo(unsent).empty());
}

TEST_F(ServiceClientWindows, ConcurrentRequestsFromManyThreads) {
    std::string path = freshPath("many");
    devScript("GET", path, {200, R"({"name":"same","count":7})"});
    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Answer a;
                if (api(ctx, path, "tok", std::nullopt, &a).ok() && a.count == 7) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tolvera
