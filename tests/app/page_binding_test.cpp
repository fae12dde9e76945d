#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/companion_app.hpp"
#include "app/page_binding.hpp"
#include "service/slots.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

TEST(PageBinding, SnapshotIsTheStateRecord) {
    auto app = newCompanionApp();
    auto& c = app->companion;
    auto text = callPageOperation(*app, "Snapshot");
    ASSERT_TRUE(text.has_value()) << text.error().text;
    auto j = json::parse(*text);
    EXPECT_EQ(j, json(c->Snapshot()));
    EXPECT_EQ(j["version"], "0.1.11");
    EXPECT_TRUE(j["user"].is_null());
    EXPECT_EQ(j["games"], json::array());
}

TEST(PageBinding, SnapshotSurvivesTextThatIsNotUtf8) {
    // A path read from the system can hold any bytes; the page must still get its state.
    auto app = newCompanionApp();
    auto& c = app->companion;
    c->state.MapPath = std::string("/maps/\xff\xfe.w3x");
    auto text = callPageOperation(*app, "Snapshot");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(json::parse(*text)["mapPath"].get<std::string>().starts_with("/maps/"));
}

TEST(PageBinding, OperationsWithoutResultAnswerNull) {
    auto app = newCompanionApp();
    for (const char* op : {"Logout", "CancelLogin"}) {
        auto r = callPageOperation(*app, op);
        ASSERT_TRUE(r.has_value()) << op << ": " << r.error().text;
        EXPECT_EQ(*r, "null") << op;
    }
}

TEST(PageBinding, AnOperationsErrorKeepsItsText) {
    // Signed out, the slot listing refuses without touching the network.
    auto app = newCompanionApp();
    auto& c = app->companion;
    auto direct = LoadSlots(*c);
    ASSERT_FALSE(direct.has_value());
    auto r = callPageOperation(*app, "LoadSlots");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, direct.error().text);
}

TEST(PageBinding, UnknownNamesAreRefused) {
    auto app = newCompanionApp();
    for (const char* op : {"", "snapshot", "stop", "run", "Snapshot "}) {
        auto r = callPageOperation(*app, op);
        ASSERT_FALSE(r.has_value()) << op;
        EXPECT_EQ(r.error().text, "unknown operation");
    }
}

}  // namespace
}  // namespace tolvera
