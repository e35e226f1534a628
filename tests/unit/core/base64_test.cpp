// Base64 for Basic authentication.
#include "core/base64.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// One leftover byte gives two padding signs, two give one. Bytes above 0x7F must be taken as
// unsigned to encode correctly.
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
