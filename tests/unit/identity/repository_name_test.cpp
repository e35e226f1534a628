/*
 * Feeds accepted and refused strings to checkRepository, where an Error that tests false means the
 * name passed and a refusal must quote the input unchanged.
 */
#include "identity/repository_name.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(RepositoryNameTest, OwnerSlashNamePasses) {
  for (const char* ok : {"ozrick/tovan", "o/r", "my-org/my_repo.v2", "A1/B2"}) {
    EXPECT_FALSE(checkRepository(ok)) << ok;
  }
}

TEST(RepositoryNameTest, EveryOtherShapeIsRefused) {
  // One slash is not enough: dot segments, spaces, URL punctuation and non-ASCII letters fail too.
  for (const char* bad : {"tovan", "/tovan", "o/", "/", "", "o/r/x", "o//r", "./r", "o/..", "o/r x", "o/r?x=1",
                          "o/r#f", "o%2Fr/x", "ö/r"}) {
    Error err = checkRepository(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), std::string("repository must be owner/name, got \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tovan
