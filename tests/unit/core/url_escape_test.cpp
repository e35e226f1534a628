// Query and path-segment escaping, and Base64 for Basic authentication.
#include "core/url_escape.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace tovan {
namespace {

TEST(URLEscape, QueryValuesAndPathSegments) {
  EXPECT_EQ(queryEscape("refs/heads/feat/x"), "refs%2Fheads%2Ffeat%2Fx");
  EXPECT_EQ(queryEscape("a b&c=d+e~_.-"), "a+b%26c%3Dd%2Be~_.-");
  EXPECT_EQ(queryEscape("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(pathSegmentEscape("claude-kiv-1"), "claude-kiv-1");
  EXPECT_EQ(pathSegmentEscape("a/b c?d#e"), "a%2Fb%20c%3Fd%23e");
  EXPECT_EQ(pathSegmentEscape("x:y@z$&+,;="), "x:y@z$&+,;=");
  EXPECT_EQ(pathSegmentEscape(".."), "..");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("bot:pa\xff\xfe"), "Ym90OnBh//4=");
}

}  // namespace
}  // namespace tovan
