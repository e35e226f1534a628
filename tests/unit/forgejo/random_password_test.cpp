// Random bot passwords: length, alphabet, no modulo bias, failing sources.
#include "forgejo/random_password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace tovan::forgejo {
namespace {

TEST(RandomPassword, ManyDrawsCoverTheAlphabetAndNothingElse) {
  std::map<char, int> counts;
  std::set<std::string> seen;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    auto password = randomPassword();
    ASSERT_TRUE(password.ok()) << password.error().message();
    ASSERT_EQ(password->size(), kPasswordLength);
    for (char c : *password) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << "outside the alphabet: " << int(c);
      ++counts[c];
    }
    seen.insert(*password);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  EXPECT_EQ(counts.size(), kPasswordAlphabet.size());
  // 64000 characters, about 1032 of each: a biased or broken draw (a
  // character at twice or half its share) falls far outside these bounds.
  for (auto [c, n] : counts) {
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1300) << c;
  }
}

TEST(RandomPassword, EveryByteValueOnceGivesEveryCharacterEqually) {
  // A source that yields every byte value equally often: a plain modulo
  // would favour the first 8 characters (256 = 4 x 62 + 8).
  int next = 0;
  std::map<char, int> counts;
  RandomBytes cycle = [&next](unsigned char* buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(next++ % 256);
    return Error();
  };
  for (int i = 0; i < 31; ++i) {  // 31 x 32 = 992 = 4 x 248 accepted bytes
    auto password = randomPassword(cycle);
    ASSERT_TRUE(password.ok());
    for (char c : *password) ++counts[c];
  }
  ASSERT_EQ(counts.size(), kPasswordAlphabet.size());
  for (auto [c, n] : counts) EXPECT_EQ(n, 16) << c;
}

TEST(RandomPassword, HighBytesAreDroppedAndSourceFailuresReported) {
  std::vector<unsigned char> script = {248, 255, 0, 61, 62, 247};
  std::size_t at = 0;
  RandomBytes scripted = [&](unsigned char* buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) buffer[i] = at < script.size() ? script[at++] : 0;
    return Error();
  };
  auto password = randomPassword(scripted);
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(password->substr(0, 4), "a9a9");

  auto failed = randomPassword([](unsigned char*, std::size_t) { return Error::make("no entropy"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "generating password: no entropy");
}

}  // namespace
}  // namespace tovan::forgejo
