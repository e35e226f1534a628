// Token resolution: URL host names, the tea configuration, and the order in
// which each resolver consults environment, slot credentials and tea.
#include "identity/tokens.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "identity/credentials.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Checks how a token is chosen for a host. The URL cases fix which host name a URL yields, the tea
// cases match such names against configured logins, and the resolver cases fix the order of
// sources, where an empty token counts as none. TokensTest gives each case its own HOME, so the
// files its helpers write are the ones found, and the working directory decides whether a slot's
// saved credentials apply. A non-empty environment variable wins over the files, so tests set it
// to an empty string before checking the later sources.
TEST(UrlHostNameTest, HostWithoutPortUserInfoOrBrackets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://git.example.com", "git.example.com"},
      {"https://git.example.com:3000/", "git.example.com"},
      {"http://user:pw@git.example.com:3000/path?q=1#frag", "git.example.com"},
      {"https://[::1]:3000/x", "::1"},
      {"https://[fe80::1]", "fe80::1"},
      {"HTTPS://Git.Example.com", "Git.Example.com"},  // case is kept
      {"https://git.example.com:", "git.example.com"},
      {"https://h%41st", "hAst"},
      {"mailto:someone", ""},                          // scheme, no authority
      {"https://", ""},
      {"git.example.com:3000", ""},                    // "git.example.com" read as the scheme
      // No scheme: a bare host is a path and has no host part.
      {"git.example.com", std::nullopt},
      {"//git.example.com", std::nullopt},
      {"", std::nullopt},
      {"1http://git.example.com", std::nullopt},
      // Unparsable.
      {"https://git.example.com:30x0", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://git example.com", std::nullopt},
      {"https://git.example.com\n", std::nullopt},
      {"https://h%4", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(urlHostName(url), want) << url;
}

// A fresh HOME (for the tea file and the credentials file) and a clean
// environment of token variables; restores the working directory.
class TokensTest : public ::testing::Test {
 protected:
  // The working directory is captured in the initializer list, before the body moves into the
  // temporary tree.
  TokensTest() : savedCwd_(fs::current_path()) {
    env_.set("HOME", tmp_.file("home"));
    // This variable can point to another credentials file, so it is cleared to make the file under
    // HOME the one in use.
    env_.unset("TOVAN_CREDENTIALS_PATH");
    // A token inherited from the shell that runs the tests would win over the files written here.
    for (const char* name : {"FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN"}) env_.unset(name);
    fs::create_directories(tmp_.file("home"));
    // Tests start outside any slot directory of the fixture and enter one only when they need its
    // credentials.
    enter(tmp_.file("plain"));
  }
  // The body of a destructor runs before the members are destroyed, so the process leaves the
  // temporary tree first.
  ~TokensTest() override { fs::current_path(savedCwd_); }

  // The stream is a temporary, so the file is flushed and closed before the function returns.
  // Opening it truncates, so a second call replaces the earlier content.
  void writeTea(const std::string& yaml) {
    const std::string dir = tmp_.file("home/.config/tea");
    fs::create_directories(dir);
    std::ofstream(dir + "/config.yml") << yaml;
  }

  // The JSON is an object keyed by slot directory name, such as "tovan-slot-3", with the token
  // fields inside each entry.
  void writeCredentials(const std::string& json) {
    const std::string dir = tmp_.file("home/.config/tovan");
    fs::create_directories(dir);
    std::ofstream(dir + "/credentials.json") << json;
  }

  // Sets $PWD to the directory actually entered, so the two agree and slot detection sees the
  // spelling given here.
  void enter(const std::string& dir) {
    fs::create_directories(dir);
    fs::current_path(dir);
    env_.set("PWD", dir);
  }

  // Stands two levels below the slot, so the lookup has to climb from "pkg" past "src" to find the
  // name.
  void enterSlot3() { enter(tmp_.file("tovan-slot-3/src/pkg")); }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path savedCwd_;
};

TEST_F(TokensTest, TeaLoginMatchesHostExactly) {
  writeTea(R"(
logins:
  - name: other
    url: https://other.example.com
    token: other-token
  - name: main
    url: https://git.example.com:3000
    token: main-token
    default: true
  - name: v6
    url: http://[::1]:8080/
    token: v6-token
  - name: bare
    url: bare.example.com
    token: bare-token
preferences:
  editor: false
)");
  EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "main-token");
  EXPECT_EQ(tokenFromTeaConfig("other.example.com"), "other-token");
  EXPECT_EQ(tokenFromTeaConfig("::1"), "v6-token");
  // Neither side is folded to lower case, so a host that differs only in case does not match.
  EXPECT_EQ(tokenFromTeaConfig("Git.Example.com"), "");
  // The login's host name is compared without its port, so a wanted host that includes one cannot
  // match.
  EXPECT_EQ(tokenFromTeaConfig("git.example.com:3000"), "");
  // A URL without a scheme has no host part, so this login is unreachable under its own name.
  EXPECT_EQ(tokenFromTeaConfig("bare.example.com"), "");
  EXPECT_EQ(tokenFromTeaConfig("missing.example.com"), "");
}

TEST_F(TokensTest, FirstLoginForHostDecidesEvenWithEmptyToken) {
  writeTea(R"(
logins:
  - url: https://git.example.com
    token: ""
  - url: https://git.example.com
    token: second
  - url: https://num.example.com
    token: 12345
)");
  // The search stops at the first login for the host. Its empty token is the answer, and "second"
  // is not tried.
  EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "");
  // An unquoted number in the YAML is taken as its text.
  EXPECT_EQ(tokenFromTeaConfig("num.example.com"), "12345");

  // With no environment token set, the empty tea token counts as none, so the resolver reports an
  // error instead of returning an empty string.
  auto resolved = resolveToken("git.example.com");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

// The forms YAML allows for the same logins read the same.
TEST_F(TokensTest, TeaConfigInAnyYamlForm) {
  struct Case {
    const char* yaml;
    const char* token;
  };
  const Case cases[] = {
      {"logins: [{url: 'https://git.example.com', token: \"flow\"}]\n", "flow"},
      {"# tea\nlogins:\n- url: https://git.example.com # inline\n  token: >-\n    folded\n    text\n", "folded text"},
      {"base: &login\n  url: https://git.example.com\n  token: anchored\nlogins:\n  - *login\n", "anchored"},
      {"logins:\n  - url: https://git.example.com\n    token: 'null'\n", "null"},
      {"logins:\n  - url: https://git.example.com\n    token: ~\n  - url: https://git.example.com\n    token: x\n", ""},
      {"logins:\n  - ~\n  - url: https://git.example.com\n    token: after-null\n", "after-null"},
      {"logins:\n  - url: https://git.example.com\n    token: first-doc\n---\nlogins:\n  - url: https://git.example.com\n    token: second-doc\n",
       "first-doc"},
      {"logins:\n  - url: https://git.example.com\n    token: \"caf\\u00e9\"\n", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    writeTea(c.yaml);
    EXPECT_EQ(tokenFromTeaConfig("git.example.com"), c.token) << c.yaml;
  }
}

TEST_F(TokensTest, MissingOrMalformedTeaConfigHoldsNoToken) {
  EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "");  // no file

  // Several of these contain a login for the host with token "t", so a partial reading would
  // return "t". One bad entry spoils the whole file: the plain string in the list also hides the
  // valid login after it.
  const char* malformed[] = {
      "logins: [unclosed\n",
      "logins:\n  - url: https://git.example.com\n    token: t\n  bad indentation: x\n\t- tab",
      "logins: {url: https://git.example.com, token: t}\n",
      "logins:\n  - url: {host: git.example.com}\n    token: t\n",
      "logins:\n  - url: https://git.example.com\n    token: [t]\n",
      "logins:\n  - just-a-string\n  - url: https://git.example.com\n    token: t\n",
      "- url: https://git.example.com\n  token: t\n",
      "plain text\n",
  };
  for (const char* yaml : malformed) {
    writeTea(yaml);
    EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "") << yaml;
  }

  // Shapes that are valid but hold nothing, and a well-formed file for contrast.
  for (const char* yaml : {"", "logins:\n", "logins: []\n", "other: 1\n"}) {
    writeTea(yaml);
    EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "") << yaml;
  }
  writeTea("logins:\n  - url: https://git.example.com\n    token: t\n");
  EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "t");

  // The valid file is still on disk, but without HOME it is not found, and the answer is an empty
  // string.
  env_.unset("HOME");
  EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "");
}

TEST_F(TokensTest, ResolveTokenUsesEnvironmentThenTeaOnly) {
  writeTea("logins:\n  - url: https://git.example.com\n    token: tea-token\n");
  writeCredentials(R"({"tovan-slot-3": {"forgejo_token": "slot-token"}})");
  // The slot is entered so that a saved Forgejo token is within reach. Seeing "slot-token" in any
  // result below would mean the credentials file had been read.
  enterSlot3();

  env_.set("FORGEJO_TOKEN", "env-token");
  EXPECT_EQ(*resolveToken("git.example.com"), "env-token");

  env_.set("FORGEJO_TOKEN", "");  // empty counts as unset
  EXPECT_EQ(*resolveToken("git.example.com"), "tea-token");

  // The credentials file is never consulted by this resolver.
  auto none = resolveToken("elsewhere.example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(TokensTest, ResolveForgejoTokenOrder) {
  writeTea("logins:\n  - url: https://git.example.com\n    token: tea-token\n");
  writeCredentials(R"({"tovan-slot-3": {"forgejo_token": "slot-token", "matrix_token": "m"},
                      "tovan-slot-4": {"matrix_token": "m4"}})");
  const std::string noToken =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tovan forgejo provision --save', or configure tea";

  // Inside the slot: the environment wins, then the slot's saved token
  // (ahead of tea).
  enterSlot3();
  env_.set("FORGEJO_TOKEN", "env-token");
  EXPECT_EQ(*resolveForgejoToken("git.example.com"), "env-token");
  env_.set("FORGEJO_TOKEN", "");
  EXPECT_EQ(*resolveForgejoToken("git.example.com"), "slot-token");
  // The slot's saved token is not tied to a host, so it is returned even for one that tea does not
  // know.
  EXPECT_EQ(*resolveForgejoToken("unknown.example.com"), "slot-token");

  // A slot whose entry has no Forgejo token falls through to tea.
  enter(tmp_.file("tovan-slot-4"));
  EXPECT_EQ(*resolveForgejoToken("git.example.com"), "tea-token");
  // The slot entry exists but holds only a Matrix token, and tea has no login for this host, so
  // every source is exhausted.
  auto none = resolveForgejoToken("unknown.example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), noToken);

  // Outside any slot the credentials file is skipped.
  enter(tmp_.file("plain"));
  EXPECT_EQ(*resolveForgejoToken("git.example.com"), "tea-token");

  // An unparsable credentials file is skipped silently.
  enterSlot3();
  writeCredentials("{broken");
  EXPECT_EQ(*resolveForgejoToken("git.example.com"), "tea-token");
  // The parse failure is not reported: the caller gets the same message as when no source has a
  // token.
  none = resolveForgejoToken("unknown.example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), noToken);
}

// A directory that looks like a slot and is none has no saved identity, and
// that is said: the next source's token is used with a warning.
TEST_F(TokensTest, AMisnamedSlotDirectoryIsSaidAndItsEntryNotUsed) {
  writeCredentials(R"({"tovan-slot-01": {"forgejo_token": "f", "matrix_token": "slot-matrix"}})");
  enter(tmp_.file("tovan-slot-01"));
  env_.set("MATRIX_BOT_TOKEN", "bot-token");
  ::testing::internal::CaptureStderr();
  auto token = resolveMatrixToken();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "bot-token");
  EXPECT_EQ(err.rfind("warning: not using a slot's saved credentials: \"tovan-slot-01\" is not a slot directory name",
                      0),
            0u)
      << err;
}

TEST_F(TokensTest, ResolveMatrixTokenOrder) {
  writeCredentials(R"({"tovan-slot-3": {"forgejo_token": "f", "matrix_token": "slot-matrix"}})");
  const std::string noToken =
      "no Matrix token found; set MATRIX_TOKEN, run 'tovan matrix provision --save', or set MATRIX_BOT_TOKEN";

  enterSlot3();
  // The fallback is set from the start, so the first two checks also show that the other sources
  // come before it.
  env_.set("MATRIX_BOT_TOKEN", "bot-token");
  env_.set("MATRIX_TOKEN", "env-matrix");
  EXPECT_EQ(*resolveMatrixToken(), "env-matrix");
  env_.set("MATRIX_TOKEN", "");
  EXPECT_EQ(*resolveMatrixToken(), "slot-matrix");

  // Leaving the slot takes the saved token out of reach while its file stays in place, so the
  // fallback is used.
  enter(tmp_.file("plain"));
  EXPECT_EQ(*resolveMatrixToken(), "bot-token");
  env_.set("MATRIX_BOT_TOKEN", "");
  auto none = resolveMatrixToken();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), noToken);

  // The saved entry is looked up under the slot's directory name with an
  // explicit credentials path too.
  const std::string explicitPath = tmp_.file("creds.json");
  std::ofstream(explicitPath) << R"({"tovan-slot-3": {"matrix_token": "explicit"}})";
  env_.set("TOVAN_CREDENTIALS_PATH", explicitPath);
  enterSlot3();
  // The file under HOME still holds "slot-matrix" for this slot, so getting "explicit" shows that
  // the given path replaces the default one. MATRIX_TOKEN is still empty from above and does not
  // interfere.
  EXPECT_EQ(*resolveMatrixToken(), "explicit");
}

}  // namespace
}  // namespace tovan
