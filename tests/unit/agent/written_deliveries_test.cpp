// The listener's record of written deliveries: once per id, across a
// restart, for 24 hours, and not from a file someone else could have written.
#include "agent/written_deliveries.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "support/temp_dir.h"

namespace tovan::agent {
namespace {

using tovan::testing::TempDir;

class WrittenDeliveriesTest : public ::testing::Test {
 protected:
  std::unique_ptr<WrittenDeliveries> open() {
    auto w = std::make_unique<WrittenDeliveries>(path, [this] { return now.load(); });
    said = w->load();
    return w;
  }
  // Runs one delivery and says whether it was written.
  bool deliver(std::unique_ptr<WrittenDeliveries>& w, const std::string& id) {
    bool wrote = false;
    auto outcome = w->once(id, [&] {
      wrote = true;
      return Error();
    });
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.repeat, !wrote);
    return wrote;
  }
  TempDir dir;
  std::string path = dir.file("wakeup.log.deliveries");
  std::atomic<int64_t> now{1'000'000};
  std::vector<std::string> said;
};

TEST_F(WrittenDeliveriesTest, AnIdIsWrittenOnceAcrossARestartForADay) {
  {
    auto w = open();
    EXPECT_TRUE(deliver(w, "comment-1"));
    EXPECT_FALSE(deliver(w, "comment-1"));
    EXPECT_TRUE(deliver(w, "comment-2"));
    // A write that failed records nothing: the next try writes it.
    auto failed = w->once("comment-3", [] { return Error::make("disk full"); });
    EXPECT_EQ(failed.error.message(), "disk full");
    EXPECT_TRUE(deliver(w, "comment-3"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto w = open();
    EXPECT_FALSE(deliver(w, "comment-1"));
    EXPECT_FALSE(deliver(w, "comment-3"));
  }
  now += 24 * 3600 + 1;
  auto w = open();
  EXPECT_TRUE(deliver(w, "comment-1"));  // forgotten after a day
}

TEST_F(WrittenDeliveriesTest, AFileOthersCouldHaveWrittenIsNotUsed) {
  {
    auto w = open();
    EXPECT_TRUE(deliver(w, "comment-1"));
  }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto w = open();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("not using the delivery record"), std::string::npos) << said[0];
  EXPECT_TRUE(deliver(w, "comment-1"));
  EXPECT_FALSE(deliver(w, "comment-1"));  // in memory all the same
}

}  // namespace
}  // namespace tovan::agent
