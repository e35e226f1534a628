// Log lines: prefix, single line feed, whole lines under concurrency.
#include "core/log.h"

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovan {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to replace it before the fixture goes away. It can
    // be called from several threads, hence the lock, and it copies each line into a string of its
    // own.
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { setLogSink({}); }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixAndSingleLineFeed) {
  logLine("hello");
  logLine("already ended\n");
  logf("slot {} took {}s", "a1", 3);
  ASSERT_EQ(lines_.size(), 3u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines_) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  // The prefix is 20 characters long: 10 for the date, a space, 8 for the time and a space.
  EXPECT_EQ(lines_[0].substr(20), "hello\n");
  EXPECT_EQ(lines_[1].substr(20), "already ended\n");
  EXPECT_EQ(lines_[2].substr(20), "slot a1 took 3s\n");
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kPerThread));
  // The pattern allows one digit for the thread, which fits numbers 0 to 7; more than ten threads
  // would need \d+.
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100}\n$)");
  for (const auto& l : lines_) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(LogStderr, OneWritePerLineToStandardError) {
  ::testing::internal::CaptureStderr();
  logLine("to stderr");
  std::string out = ::testing::internal::GetCapturedStderr();
  // After the 20 of the prefix come the 9 characters of the text and one line feed.
  ASSERT_EQ(out.size(), 20 + 10u);
  EXPECT_EQ(out.substr(20), "to stderr\n");
}

}  // namespace
}  // namespace tovan
