// Log lines: one shape in text and JSON, the time left to the journal, the
// older "component: message" calls in that shape, levels, whole lines under
// concurrency.
#include "core/log.h"

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/scoped_env.h"

namespace tovan {
namespace {

const char* const kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    setLogSink({});
    configureLog(LogSettings{});
  }
  void configure(const char* level, const char* format, bool journal) {
    testing::ScopedEnv env;
    if (journal) {
      env.set("JOURNAL_STREAM", "8:1234");
    } else {
      env.unset("JOURNAL_STREAM");
    }
    auto settings = logSettingsFrom(level, format, "relay");
    ASSERT_TRUE(settings) << settings.error().message();
    configureLog(*settings);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, TextLinesCarryTimeLevelComponentMessageAndFields) {
  configure("info", "text", false);
  logLine("relay: listening on :8080 (Forgejo webhook: /hooks/forgejo)");
  logLine("already ended\n");
  logf("dispatcher: slot {} unreachable: {}", "tovan-slot-1", "connection refused");
  logInfo("wakeup", "notification written", {{"event", "issue_comment"}, {"issue", "12"}, {"from", "127.0.0.1"}});
  logWarn("wakeup", "odd values", {{"empty", ""}, {"spaced", "a b"}, {"quoted", "say \"hi\"\nnext"}});
  ASSERT_EQ(lines_.size(), 5u);
  const std::string t = kTime;
  const std::vector<std::string> want = {
      t + R"( info relay: listening on :8080 \(Forgejo webhook: /hooks/forgejo\)\n)",
      t + R"( info relay: already ended\n)",  // no component of its own: the service's
      t + R"( warn dispatcher: slot tovan-slot-1 unreachable: connection refused\n)",
      t + R"( info wakeup: notification written event=issue_comment issue=12 from=127\.0\.0\.1\n)",
      t + R"( warn wakeup: odd values empty="" spaced="a b" quoted="say \\"hi\\"\\nnext"\n)",
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines_[i], std::regex(want[i]))) << lines_[i];
}

TEST_F(LogTest, AComponentGivenForPlainLinesYieldsToAKnownPrefix) {
  configure("info", "text", true);
  logAs("wakeup", "wakeup listener ready on :19999");
  logAs("wakeup", "matrix sync: running as @bot:hs.test");
  logAs("wakeup", "warning: deregister failed: timeout");
  logAs("wakeup", "registered: relay=http://r repo=o/r");  // not a component
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "info wakeup: wakeup listener ready on :19999\n");
  EXPECT_EQ(lines_[1], "info matrix sync: running as @bot:hs.test\n");
  EXPECT_EQ(lines_[2], "warn wakeup: warning: deregister failed: timeout\n");
  EXPECT_EQ(lines_[3], "info wakeup: registered: relay=http://r repo=o/r\n");
}

TEST_F(LogTest, UnderTheJournalLinesHaveNoTimeOfTheirOwn) {
  configure("info", "text", true);
  logLine("relay: registered repo=o/r");
  logInfo("relay", "ready", {{"port", "8080"}});
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "info relay: registered repo=o/r\n");
  EXPECT_EQ(lines_[1], "info relay: ready port=8080\n");
}

TEST_F(LogTest, JsonLinesAreOneObjectEachWithTheSameParts) {
  for (bool journal : {false, true}) {
    lines_.clear();
    configure("debug", "json", journal);
    logLine("dispatcher: queue drain: slot tovan-slot-2 unreachable: timeout");
    logDebug("wakeup", "two\nlines", {{"event", "dispatch"}, {"level", "not the level"}});
    ASSERT_EQ(lines_.size(), 2u);
    for (const auto& line : lines_) {
      ASSERT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    auto first = parseJson(lines_[0]);
    auto second = parseJson(lines_[1]);
    ASSERT_TRUE(first && second) << lines_[0] << lines_[1];
    EXPECT_EQ(first->contains("time"), !journal);
    if (!journal) {
      EXPECT_TRUE(std::regex_match((*first)["time"].get<std::string>(), std::regex(kTime)));
    }
    EXPECT_EQ((*first)["level"], "warn");
    EXPECT_EQ((*first)["component"], "dispatcher");
    EXPECT_EQ((*first)["message"], "queue drain: slot tovan-slot-2 unreachable: timeout");
    EXPECT_EQ((*second)["level"], "debug");
    EXPECT_EQ((*second)["component"], "wakeup");
    EXPECT_EQ((*second)["message"], "two lines");
    EXPECT_EQ((*second)["event"], "dispatch");
  }
}

TEST_F(LogTest, LevelsBelowTheConfiguredOneAreLeftOut) {
  configure("warn", "text", true);
  logDebug("relay", "d");
  logInfo("relay", "i");
  logLine("relay: registered");                 // info
  logLine("relay: refusing POST /register");    // warn
  logLine("warning: relay re-register failed");  // warn
  logError("relay", "e");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "warn relay: refusing POST /register\n");
  EXPECT_EQ(lines_[1], "warn relay: warning: relay re-register failed\n");
  EXPECT_EQ(lines_[2], "error relay: e\n");
}

TEST_F(LogTest, BadFlagValuesSayWhatIsAccepted) {
  auto level = logSettingsFrom("verbose", "text", "relay");
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().message(), "invalid --log-level \"verbose\": use debug, info, warn or error");
  auto format = logSettingsFrom("info", "xml", "relay");
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error().message(), "invalid --log-format \"xml\": use text or json");
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  configure("info", "text", false);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) logf("relay: thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kPerThread));
  const std::regex whole(std::string(kTime) + R"( info relay: thread \d line \d+ x{100}\n$)");
  for (const auto& l : lines_) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(LogStderr, OneWritePerLineToStandardError) {
  ::testing::internal::CaptureStderr();
  logLine("relay: to stderr");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string(kTime) + " info relay: to stderr\n"))) << out;
}

}  // namespace
}  // namespace tovan
