// The pending buffer: its drain window (on a clock the test moves), its
// bound, and the "/pending" answer.
#include "agent/pending_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovan::agent {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PendingQueue::Clock fn() {
    return [this] { return now; };
  }
};

TEST(PendingQueueTest, CollectsUntilTheFirstDrainThenPausesForTheWindow) {
  FakeClock clock;
  PendingQueue empty(10min, clock.fn());
  EXPECT_EQ(empty.Drain(), Strings{});  // never a missing list

  PendingQueue q(10min, clock.fn());
  q.Enqueue("a");
  clock.now += 24h;  // no drain yet: everything is kept however old
  q.Enqueue("b");
  EXPECT_EQ(q.Drain(), (Strings{"a", "b"}));
  EXPECT_EQ(q.Drain(), Strings{});

  // The second drain (just now) opened a new window.
  struct Step {
    std::chrono::milliseconds after;  // since that drain
    bool kept;
  };
  for (const Step& s : {Step{0ms, false}, Step{1min, false}, Step{10min, false}, Step{10min + 1ms, true}}) {
    FakeClock c;
    PendingQueue fresh(10min, c.fn());
    fresh.Drain();
    c.now += s.after;
    fresh.Enqueue("x");
    EXPECT_EQ(fresh.Drain(), s.kept ? Strings{"x"} : Strings{}) << s.after.count() << "ms after a drain";
  }
}

TEST(PendingQueueTest, ElevenMinutesAfterADrainItCollectsAgain) {
  FakeClock clock;
  PendingQueue q(10min, clock.fn());
  q.Drain();
  clock.now += 1min;
  q.Enqueue("during the window");
  clock.now += 10min;
  q.Enqueue("after it");
  q.Enqueue("and more");
  EXPECT_EQ(q.Drain(), (Strings{"after it", "and more"}));
}

TEST(PendingQueueTest, ABoundDropsTheOldestAndWarnsOncePerOverflow) {
  FakeClock clock;
  std::vector<std::string> warnings;
  PendingQueue q(10min, clock.fn(), {.maxEntries = 3, .maxBytes = 10},
                 [&](std::string_view w) { warnings.emplace_back(w); });
  for (std::string s : {"1", "2", "3", "4", "5"}) q.Enqueue(s);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("dropping the oldest"), std::string::npos) << warnings[0];
  EXPECT_EQ(q.Drain(), (Strings{"3", "4", "5"}));

  // By bytes: 4 + 4 + 4 > 10; a single oversized entry still stays.
  clock.now += 11min;
  for (std::string s : {"aaaa", "bbbb", "cccc"}) q.Enqueue(s);
  EXPECT_EQ(warnings.size(), 2u);  // a new overflow after the drain warns again
  clock.now += 11min;
  EXPECT_EQ(q.Drain(), (Strings{"bbbb", "cccc"}));
  clock.now += 11min;
  q.Enqueue(std::string(50, 'z'));
  EXPECT_EQ(q.Drain(), (Strings{std::string(50, 'z')}));
}

TEST(PendingAnswerTest, CompactValuesWithEscapesAndTextForWhatIsNotJson) {
  struct Case {
    Strings in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"{ \"b\" : 1,\n \"a\" : [ 1, 2 ] }"}, R"([{"b":1,"a":[1,2]}])"},
      {{R"({"c":"<x> & y"})"}, R"([{"c":"\u003cx\u003e \u0026 y"}])"},
      {{"plain text", "", R"({"ok":true})", "{\"cut\":"}, R"(["plain text","",{"ok":true},"{\"cut\":"])"},
      {{"1 2"}, R"(["1 2"])"},
      {{"42", "\"s\"", "null"}, R"([42,"s",null])"},
      // Tokens as they came: numbers, escapes and repeated keys unchanged.
      {{"{\"n\": 1e5, \"p\": 1.50,\n\"e\": \"\\u00e9\", \"e\": 2}"}, R"([{"n":1e5,"p":1.50,"e":"\u00e9","e":2}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(pendingAnswer(c.in), c.out);
}

}  // namespace
}  // namespace tovan::agent
