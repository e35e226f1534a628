// wakeup_wait's following of a listener: "/pending" once, then the WAKEUP
// file from where it stood, each notification once, whole lines only.
#include "agent/mcp_wakeup_wait.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::agent {
namespace {

using namespace std::chrono_literals;
using tovan::testing::RecordedRequest;
using tovan::testing::StandInResponse;
using tovan::testing::StandInServer;

class WakeupWaitTest : public ::testing::Test {
 protected:
  void append(const std::string& text) { std::ofstream(file, std::ios::app) << text; }

  std::vector<std::string> events(const std::vector<OrderedJson>& got) {
    std::vector<std::string> out;
    for (const auto& n : got) out.push_back(n.is_object() ? n.value("event", "?") : n.get<std::string>());
    return out;
  }

  tovan::testing::TempDir dir;
  std::string file = dir.file("wakeup.log");
  StandInServer listener;
};

TEST_F(WakeupWaitTest, PendingFirstThenTheFileWithoutRepeatsOrLosses) {
  append("WAKEUP {\"event\":\"before\"}\n");  // already seen by whoever watched
  // Between the first look at the file and the drain, one notification
  // arrives (buffered and written) and one after the drain (written only).
  listener.on("GET", "/pending", [this](const RecordedRequest&) {
    append("WAKEUP {\"event\":\"racing\"}\n");
    append("WAKEUP {\"event\":\"after\"}\n");
    return StandInResponse{200, {}, R"([{"event":"buffered"},{"event":"racing"}])"};
  });
  listener.start();
  WakeupWaiter waiter(listener.baseURL(), file, 5ms);

  auto first = waiter.wait(0ms);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(events(*first), (std::vector<std::string>{"buffered", "racing", "after"}));

  // Only whole lines count; a line not ending yet waits for its end.
  append("WAKEUP {\"event\":\"sto");
  auto none = waiter.wait(20ms);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  append("p\"}\nnot a wakeup line\nWAKEUP not json\n");
  auto next = waiter.wait(1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(events(*next), (std::vector<std::string>{"stop", "not json"}));
  EXPECT_EQ(listener.requests().size(), 1u);  // "/pending" is asked once only
}

TEST_F(WakeupWaitTest, AListenerThatCannotAnswerIsAnErrorAndIsAskedAgainNextTime) {
  listener.on("GET", "/pending", StandInServer::reply(500, "boom"));
  listener.start();
  WakeupWaiter waiter(listener.baseURL(), file, 5ms);
  auto failed = waiter.wait(0ms);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("HTTP 500"), std::string::npos);
  listener.on("GET", "/pending", StandInServer::reply(200, "[]"));
  auto empty = waiter.wait(0ms);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(listener.requests().size(), 2u);
}

}  // namespace
}  // namespace tovan::agent
