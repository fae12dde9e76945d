#include <gtest/gtest.h>

#include "dev_service.hpp"

namespace tolvera {
namespace {

// Two services on one port would each get some of a client's requests: a test's scripted fault
// on one, the program's request on the other. The second must refuse the port instead.
TEST(DevService, ASecondServiceOnATakenPortRefusesIt) {
    dev::DevService first;
    auto port = first.start();
    ASSERT_TRUE(port) << port.error().text;

    dev::DevService second;
    auto taken = second.start("127.0.0.1", *port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "cannot listen on 127.0.0.1:" + std::to_string(*port));
}

}  // namespace
}  // namespace tolvera
