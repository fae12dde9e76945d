#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/service_client.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using dev::ScriptedAnswer;

struct Answer {
    std::string name;
    std::int64_t count = 0;
};
void from_json(const nlohmann::json& j, Answer& a) {
    json_field::read(j, "name", a.name);
    json_field::read(j, "count", a.count);
}

class ServiceClient : public ::testing::Test {
protected:
    test::ServiceFixture fixture;
    dev::DevService& svc = fixture.service();
    ContextPtr ctx = Context::background();
};

TEST_F(ServiceClient, StatusAndErrorTable) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        bool withTarget;
        std::int64_t status;
        const char* error;  // nullptr: success
    } cases[] = {
        {"200 decoded", {200, R"({"name":"x","count":2})"}, true, 200, nullptr},
        {"200 without target is not read", {200, "not json"}, false, 200, nullptr},
        {"201 is a success too", {201, R"({"name":"x","count":2})"}, true, 201, nullptr},
        {"200 with empty body", {200, ""}, true, 200, "서버 응답 형식이 올바르지 않습니다"},
        {"200 with a wrong type", {200, R"({"count":"2"})"}, true, 200, "서버 응답 형식이 올바르지 않습니다"},
        {"200 with HTML", {200, "<html></html>", "text/html"}, true, 200, "서버 응답 형식이 올바르지 않습니다"},
        {"204 with target", {204, ""}, true, 204, nullptr},
        {"304 without location is an ordinary answer", {304, ""}, true, 304, "서버가 요청을 거부했습니다 (HTTP 304)"},
        {"401", {401, R"({"error":"x"})"}, true, 401, "서버가 요청을 거부했습니다 (HTTP 401)"},
        {"404", {404, ""}, false, 404, "서버가 요청을 거부했습니다 (HTTP 404)"},
        {"409", {409, ""}, true, 409, "서버가 요청을 거부했습니다 (HTTP 409)"},
        {"503", {503, "down"}, true, 503, "서버가 요청을 거부했습니다 (HTTP 503)"},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc.clearScripts();
        svc.script("GET", "/t", tc.answer);
        Answer target{"untouched", 99};
        ApiResult r = tc.withTarget ? api(ctx, "/t", "", std::nullopt, &target) : api(ctx, "/t", "");
        EXPECT_EQ(r.status, tc.status);
        if (tc.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->text, tc.error);
        } else {
            EXPECT_FALSE(r.error) << r.error->text;
        }
        if (tc.answer.status / 100 == 2 && tc.answer.status != 204 && !tc.error && tc.withTarget) {
            EXPECT_EQ(target.name, "x");
            EXPECT_EQ(target.count, 2);
        } else {
            EXPECT_EQ(target.name, "untouched");  // never half-filled
        }
    }
}

TEST_F(ServiceClient, RedirectsAreRefused) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        svc.clearScripts();
        svc.script("GET", "/moved", {status, "", "text/plain", 0ms, svc.origin() + "/t"});
        svc.script("GET", "/t", {200, R"({"name":"followed"})"});
        svc.clearRequests();
        Answer target;
        ApiResult r = api(ctx, "/moved", "", std::nullopt, &target);
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
        EXPECT_TRUE(svc.requestsTo("/t").empty());
    }
}

TEST_F(ServiceClient, AnswerSizeLimit) {
    // A JSON text of exactly n bytes: a string padded to length.
    auto body = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
    svc.script("GET", "/exact", {200, body(1'048'576)});
    svc.script("GET", "/over", {200, body(1'048'577)});
    std::string target;
    ApiResult exact = api(ctx, "/exact", "", std::nullopt, &target);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(target.size(), 1'048'574u);

    ApiResult over = api(ctx, "/over", "", std::nullopt, &target);
    EXPECT_EQ(over.status, 200);
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->text, "response too large");
}

TEST_F(ServiceClient, SendsOnlyTheHeadersItNeeds) {
    EXPECT_TRUE(api(ctx, "/__dev/echo", "").ok());
    EXPECT_TRUE(api(ctx, "/__dev/echo", "tok-123", nlohmann::json::object()).ok());
    auto reqs = svc.requestsTo("/__dev/echo");
    ASSERT_EQ(reqs.size(), 2u);

    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
    EXPECT_EQ(reqs[0].body, "");

    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].body, "{}");
}

TEST_F(ServiceClient, BodyThatCannotBeSerialisedIsNotSent) {
    svc.script("POST", "/bad", {204, ""});
    nlohmann::json body = {{"name", std::string("\xff\xfe")}};  // not UTF-8
    ApiResult r = api(ctx, "/bad", "", body);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(svc.requestsTo("/bad").empty());
}

TEST_F(ServiceClient, BrokenBodyKeepsTheStatusAndTheReadFailure) {
    svc.script("GET", "/cut", {200, R"({"name":"a long enough answer to cut in half"})", "application/json", 0ms, "", true});
    Answer target;
    ApiResult r = api(ctx, "/cut", "", std::nullopt, &target);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->text, "서버 응답 형식이 올바르지 않습니다");
    EXPECT_NE(r.error->text, "서버 연결을 확인하세요");
}

TEST_F(ServiceClient, NoServerMeansNoAnswer) {
    svc.stop();  // nothing listens on the port any more
    ApiResult r = api(ctx, "/t", "tok");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
}

TEST_F(ServiceClient, CancellingEndsAWaitingRequest) {
    svc.script("GET", "/slow", {200, R"({})", "application/json", 20s});
    auto reqCtx = Context::withCancel(ctx);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);  // the request is under way by then
        reqCtx->cancel();
    });
    Answer target;
    ApiResult r = api(reqCtx, "/slow", "", std::nullopt, &target);
    canceller.join();
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
}

TEST_F(ServiceClient, DeadlineEndsAWaitingRequest) {
    svc.script("GET", "/slow", {200, R"({})", "application/json", 20s});
    ApiResult r = api(Context::withTimeout(ctx, 200ms), "/slow", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error->text, "서버 연결을 확인하세요");
    // An already ended context sends nothing.
    svc.clearRequests();
    auto ended = Context::withCancel(ctx);
    ended->cancel();
    EXPECT_EQ(api(ended, "/t", "").status, 0);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ServiceClient, ConcurrentRequestsFromManyThreads) {
    svc.script("GET", "/c", {200, R"({"name":"same","count":7})"});
    constexpr int kThreads = 8, kEach = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Answer a;
                if (api(ctx, "/c", "tok", std::nullopt, &a).ok() && a.count == 7) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tolvera
