/*
 * Checks checkHostFlag from both sides: a list of texts it must accept, and a table of texts it
 * must refuse, each paired with its full error message. An Error that converts to false means the
 * text was accepted, so the two tests read the same return value in opposite senses.
 */
#include "core/host_name.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Slashes at the end do not count as a path: "forge.example:3000//" passes here, while
// "forge.example/x/" is refused in the next test.
TEST(HostFlagTest, HostNamesAndPortsPass) {
  for (const char* ok : {"forgejo.vemr.internal", "forge.example:3000", "10.0.0.5", "127.0.0.1:8443", "[::1]:8443",
                         "my_host", "forge.example/", "forge.example:3000//"}) {
    EXPECT_FALSE(checkHostFlag(ok)) << ok;
  }
}

TEST(HostFlagTest, URLsPathsAndOtherTextAreRefusedWithTheHostToGive) {
  struct Case {
    const char* host;
    const char* message;
  } cases[] = {
      {"https://forge.example", R"(--host takes a host name (and port) only, not a URL: got "https://forge.example"; give "forge.example")"},
      {"http://forge.example:3000/api", R"(--host takes a host name (and port) only, not a URL: got "http://forge.example:3000/api"; give "forge.example:3000")"},
      {"https://", R"(--host takes a host name (and port) only, not a URL: got "https://")"},
      {"forge.example/forgejo", R"(--host takes a host name (and port) only, without a path: got "forge.example/forgejo"; give "forge.example")"},
      {"forge.example/x/", R"(--host takes a host name (and port) only, without a path: got "forge.example/x/"; give "forge.example")"},
      {"/", "--host is empty; give the host name (and port), such as forge.example:3000"},
      {"user@forge.example", R"(--host takes a host name (and port) only, without a path: got "user@forge.example")"},
      {"forge.example?x", R"(--host takes a host name (and port) only, without a path: got "forge.example?x")"},
      {"forge example", R"(--host takes a host name (and port) only, without a path: got "forge example")"},
      {"", "--host is empty; give the host name (and port), such as forge.example:3000"},
  };
  for (const auto& c : cases) {
    Error err = checkHostFlag(c.host);
    ASSERT_TRUE(err) << c.host;
    EXPECT_EQ(err.message(), c.message);
  }
}

}  // namespace
}  // namespace tovan
