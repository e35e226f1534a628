// Lexical path operations: the conventions slot detection's parent walk and
// the credentials location depend on.
#include "identity/path_syntax.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(PathSyntaxTest, Clean) {
  // Each ".." cancels the segment before it. In "a/../../b" the first cancels a and the second has
  // nothing left to cancel, giving "../b"; in a rooted path such a leftover is dropped, so the
  // result stays at "/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},         {"//", "/"},
      {"a/b/", "a/b"},    {"a//b", "a/b"},     {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"a/..", "."},      {"/..", "/"},        {"/../a", "/a"},    {"../..", "../.."},
      {"a/../../b", "../b"}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(PathSyntaxTest, BaseAndDir) {
  // A trailing slash counts for dirName but not for baseName: "/a/b/" gives b and "/a/b", so a
  // walk to the parent needs the slash removed first. dirName also cleans its result, turning
  // "a/b/.." into "a".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // path, base, dir
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {".", ".", "."},
      {"a", "a", "."},
      {"/a", "a", "/"},
      {"/a/b/", "b", "/a/b"},
      {"/a/b", "b", "/a"},
      {"a/b/../c", "c", "a"},
  };
  for (const auto& [path, base, dir] : cases) {
    EXPECT_EQ(baseName(path), base) << path;
    EXPECT_EQ(dirName(path), dir) << path;
  }
}

TEST(PathSyntaxTest, Join) {
  EXPECT_EQ(joinPath({"/home/u", ".config", "tovan", "credentials.json"}), "/home/u/.config/tovan/credentials.json");
  EXPECT_EQ(joinPath({"/home/u/", ".config"}), "/home/u/.config");
  // Empty elements are skipped, so an empty first element yields a relative path, not one under
  // the root.
  EXPECT_EQ(joinPath({"", ".config", "tovan"}), ".config/tovan");
  EXPECT_EQ(joinPath({"/", ".config"}), "/.config");
  // Joining only empty elements gives an empty string, whereas cleanPath turns one into ".".
  EXPECT_EQ(joinPath({"", ""}), "");
}

}  // namespace
}  // namespace tovan
