// Finding the token in what the authentication service prints.
#include <gtest/gtest.h>

#include "matrix/provision.h"

namespace tovan::matrix {
namespace {

TEST(CompatibilityTokenTest, TheFirstPrefixFollowedByTokenCharactersWins) {
  struct Case {
    const char* text;
    const char* token;
  };
  const Case cases[] = {
      {"| claude-kiv-1 | mct_abc_DEF_019 | device X |", "mct_abc_DEF_019"},
      {"mct_first mct_second", "mct_first"},
      {"mct_ mct_- then mct_real-rest", "mct_real"},  // a bare prefix does not count
      {"xmct_glued", "mct_glued"},
      {"token=mct_tail", "mct_tail"},
      {"no token here, only mct", ""},
      {"MCT_upper", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findCompatibilityToken(c.text), c.token) << c.text;
}

}  // namespace
}  // namespace tovan::matrix
