// `tovan matrix provision` with a stand-in `kubectl` first on PATH that
// records its argument lists and plays the authentication service's tool:
// names, display names, commands, output forms, saving and failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

// Each call appends its arguments, separated by the unit separator, as one
// line. register-user fails for users listed in EXISTING_USERS (with the
// tool's "User already exists") and for everyone when REGISTER_FAILS is set;
// issue-compatibility-token prints the token inside log text, or no token
// when NO_TOKEN is set.
constexpr const char* kStandInKubectl = R"(#!/bin/bash
(IFS=$'\x1f'; printf '%s\n' "$*") >> "$KUBECTL_LOG"
user="${@: -1}"
case "$8" in
  register-user)
    if [ -n "$REGISTER_FAILS" ]; then echo "error: unable to upgrade connection: pod not found" >&2; exit 1; fi
    for existing in $EXISTING_USERS; do
      if [ "$existing" = "$user" ]; then echo "Error: User already exists" >&2; exit 1; fi
    done
    echo "2026-01-01T00:00:00Z INFO mas_cli::commands::manage: Creating user"
    exit 0 ;;
  issue-compatibility-token)
    if [ -n "$NO_TOKEN" ]; then echo "INFO nothing issued today"; exit 0; fi
    echo "2026-01-01T00:00:00Z INFO mas_cli::commands::manage: Issued compatibility token"
    echo "| $user | mct_${user//-/_}_Tok3n_0042 | device ABCDEF |"
    exit 0 ;;
esac
echo "unexpected call" >&2
exit 2
)";

// Each test gets a fresh fixture, so its own temporary directory holds the stub, the call log and
// the credentials file. The constructor installs the stub, run() starts the program against it,
// and calls() then reads back what the stub logged, to be compared with argument lists built by
// mas().
class MatrixProvisionTest : public ::testing::Test {
 protected:
  MatrixProvisionTest() {
    std::filesystem::create_directories(bin());
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before its mode is changed and it is run.
    std::ofstream(bin() / "kubectl") << kStandInKubectl;
    // The execute bit is needed for the PATH search to accept the stub.
    std::filesystem::permissions(bin() / "kubectl", std::filesystem::perms::owner_all);
  }

  std::filesystem::path bin() const { return dir.path() / "bin"; }
  // The constructor does not create the config directory; a test that wants an existing file makes
  // the directory first.
  std::string credentials() const { return dir.file("config/credentials.json"); }

  // Prepends the subcommand and runs the program with the stub's directory ahead of the inherited
  // PATH. The three switches that steer the stub are reset here, so values in the developer's own
  // environment cannot change a result.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.env = {{"PATH", bin().string() + ":" + std::string(std::getenv("PATH"))},
                   {"KUBECTL_LOG", dir.file("kubectl.log")},
                   {"HOME", dir.str()},
                   {"TOVAN_CREDENTIALS_PATH", credentials()},
                   {"EXISTING_USERS", std::nullopt},
                   {"REGISTER_FAILS", std::nullopt},
                   {"NO_TOKEN", std::nullopt}};
    // Applied after the defaults, so a caller's entry replaces the one of the same name. A test
    // can even swap out PATH to make kubectl unfindable.
    for (auto& [k, v] : env) options.env[k] = v;
    args.insert(args.begin(), {"matrix", "provision"});
    return runTovan(std::move(args), options);
  }

  // Returns one argument list per kubectl call, oldest first. The log is only appended to, so a
  // second run() in the same test adds to the first one's calls; if kubectl was never started
  // there is no log and the result is empty.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir.file("kubectl.log"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::stringstream fields(line);
      for (std::string arg; std::getline(fields, arg, '\x1f');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

  // Builds the full argument list expected for one tool call. The fixed part is seven arguments
  // long, which is why the stub finds the subcommand in $8; changing the length here means
  // changing the stub as well. The user name has to come last, since the stub takes its final
  // argument as the user.
  static std::vector<std::string> mas(std::vector<std::string> manageArgs, const std::string& ns = "matrix") {
    std::vector<std::string> argv = {"exec", "-n", ns, "deployment/matrix-matrix-authentication-service", "--",
                                     "mas-cli", "manage"};
    argv.insert(argv.end(), manageArgs.begin(), manageArgs.end());
    return argv;
  }

  TempDir dir;
};

// Covers three name forms under one operator: a numbered slot (tovan-slot-1 gives claude-kiv-1), a
// slot without that pattern (spare gives claude-kiv-spare) and the dispatcher. The spare user
// already exists, which must not count as a failure: it still gets a token and only its CREATED
// column says no.
TEST_F(MatrixProvisionTest, SlotsAndDispatcherAreRegisteredTokenedPrintedAndSaved) {
  std::filesystem::create_directories(dir.path() / "config");
  // 0700 as the program makes it: a directory others can enter is warned about.
  std::filesystem::permissions(dir.path() / "config", std::filesystem::perms::owner_all);
  // An entry with Forgejo fields is already there, so the save has to merge into it rather than
  // replace it.
  std::ofstream(credentials()) << R"({"tovan-slot-1":{"forgejo_token":"fg","forgejo_username":"claude-kiv-1"}})";
  std::filesystem::permissions(credentials(), std::filesystem::perms(0600));  // a file that holds tokens
  RunResult r = run({"--operator", "kiv", "--slot", "tovan-slot-1", "--slot", "spare", "--dispatcher", "--save",
                     "--homeserver", "https://example.org", "--namespace", "chat"},
                    {{"EXISTING_USERS", "claude-kiv-spare"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Order matters in this comparison: each user is registered before its token is requested, and
  // one user is finished before the next begins.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         mas({"register-user", "--yes", "--no-admin", "--display-name", "Claude KIV-1", "claude-kiv-1"}, "chat"),
                         mas({"issue-compatibility-token", "claude-kiv-1"}, "chat"),
                         mas({"register-user", "--yes", "--no-admin", "--display-name", "Claude (spare)", "claude-kiv-spare"}, "chat"),
                         mas({"issue-compatibility-token", "claude-kiv-spare"}, "chat"),
                         mas({"register-user", "--yes", "--no-admin", "--display-name", "Claude KIV Dispatcher",
                              "claude-kiv-dispatcher"}, "chat"),
                         mas({"issue-compatibility-token", "claude-kiv-dispatcher"}, "chat"),
                     }));

  // Columns of 20, 20, 8 and 45 characters; a longer value pushes the rest right.
  auto pad = [](std::string text, size_t width) {
    // Pads but never cuts, so a value that is too long keeps its full text.
    if (text.size() < width) text.resize(width, ' ');
    return text;
  };
  auto row = [&](const std::string& c1, const std::string& c2, const std::string& c3, const std::string& c4,
                 const std::string& c5) {
    return pad(c1, 20) + " " + pad(c2, 20) + " " + pad(c3, 8) + " " + pad(c4, 45) + " " + c5 + "\n";
  };
  EXPECT_EQ(r.out, row("SLOT", "USERNAME", "CREATED", "MXID", "TOKEN") + std::string(120, '-') + "\n" +
                       row("tovan-slot-1", "claude-kiv-1", "yes", "@claude-kiv-1:example.org",
                           "mct_claude_kiv_1_Tok3n_0042") +
                       row("spare", "claude-kiv-spare", "no", "@claude-kiv-spare:example.org",
                           "mct_claude_kiv_spare_Tok3n_0042") +
                       row("tovan-dispatcher", "claude-kiv-dispatcher", "yes", "@claude-kiv-dispatcher:example.org",
                           "mct_claude_kiv_dispatcher_Tok3n_0042"));
  // The output ends in a newline, so searching backwards from size - 2 skips it and finds the one
  // before the last row. Equality therefore shows that the dispatcher's row is the last.
  EXPECT_EQ(r.out.find("\ntovan-dispatcher     claude-kiv-dispatcher yes"), r.out.rfind("\n", r.out.size() - 2))
      << "a 21-character user name pushes the next column right by one";

  auto saved = nlohmann::json::parse(std::ifstream(credentials()));
  // Compares the whole object, so a lost Forgejo field or an unexpected extra one fails too.
  EXPECT_EQ(saved["tovan-slot-1"],
            (nlohmann::json{{"forgejo_token", "fg"},
                            {"forgejo_username", "claude-kiv-1"},
                            {"matrix_token", "mct_claude_kiv_1_Tok3n_0042"},
                            {"matrix_mxid", "@claude-kiv-1:example.org"}}));
  EXPECT_EQ(saved["tovan-dispatcher"]["matrix_token"], "mct_claude_kiv_dispatcher_Tok3n_0042");
  EXPECT_EQ(saved["spare"]["matrix_mxid"], "@claude-kiv-spare:example.org");
}

// Without --operator the user name is the slot name plus "-bot", and the display name is the
// capitalised agent with the slot in brackets. The homeserver's scheme is dropped from the Matrix
// ID while its port stays.
TEST_F(MatrixProvisionTest, LegacyNamesJsonOutputAndServerNames) {
  RunResult r = run({"--slot", "tovan-slot-2", "--format", "json", "--agent", "qwen", "--homeserver",
                     "http://chat.example.org:8448/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(calls().at(0), mas({"register-user", "--yes", "--no-admin", "--display-name", "Qwen (tovan-slot-2)",
                                "tovan-slot-2-bot"}));
  // Compared as text, because parsing would hide a change in key order, indentation or the final
  // newline.
  EXPECT_EQ(r.out, R"([
  {
    "slot": "tovan-slot-2",
    "username": "tovan-slot-2-bot",
    "mxid": "@tovan-slot-2-bot:chat.example.org:8448/",
    "token": "mct_tovan_slot_2_bot_Tok3n_0042",
    "created": true
  }
]
)");
  EXPECT_FALSE(std::filesystem::exists(credentials())) << "nothing saved without --save";
}

// The first two cases fail on the flags alone, the others at registration, token lookup and
// starting kubectl. Expected messages carry the whole chain of context, including the tool's own
// output. In the last case the error names a-1, the first slot, so the existing user set up for
// b-2 never comes into play.
TEST_F(MatrixProvisionTest, FailuresStopAtOnceAndPrintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{}, {}, "at least one --slot or --dispatcher is required"},
      {{"--dispatcher"}, {}, "--dispatcher requires --operator"},
      {{"--slot", "tovan-slot-1", "--operator", "kiv"}, {{"REGISTER_FAILS", "1"}},
       "slot tovan-slot-1: register \"claude-kiv-1\": register-user \"claude-kiv-1\": exit status 1\n"
       "error: unable to upgrade connection: pod not found"},
      {{"--dispatcher", "--operator", "kiv"}, {{"NO_TOKEN", "1"}},
       "dispatcher: issue token for \"claude-kiv-dispatcher\": no compatibility token (mct_...) found in the "
       "output for \"claude-kiv-dispatcher\"\nINFO nothing issued today"},
      {{"--slot", "a-1", "--slot", "b-2"}, {{"EXISTING_USERS", "b-2-bot"}, {"REGISTER_FAILS", std::nullopt},
                                            {"PATH", "/nonexistent"}},
       "slot a-1: register \"a-1-bot\": register-user \"a-1-bot\": exec: \"kubectl\": executable file not found "
       "in $PATH\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    // No table header or partial row may appear, even when registration had succeeded before the
    // token step failed.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
  }
}

TEST_F(MatrixProvisionTest, ASaveFailureWarnsAndChangesNothingPrinted) {
  std::filesystem::create_directories(dir.path() / "config");
  std::ofstream(credentials()) << "{ not json";
  RunResult saved = run({"--slot", "tovan-slot-1", "--operator", "kiv", "--save"});
  // A reference run without --save. The outputs can be compared because the stub remembers no
  // users and derives the token from the name alone, so both runs report a created user with the
  // same token.
  RunResult plain = run({"--slot", "tovan-slot-1", "--operator", "kiv"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(saved.out, plain.out);
  // rfind with position 0 matches only at the start, making this a prefix test; the parser's own
  // wording after the colon is left open.
  EXPECT_EQ(saved.err.rfind("warning: could not save credentials for tovan-slot-1: parsing " + credentials() + ": ", 0),
            0u)
      << saved.err;
  EXPECT_EQ(saved.err.find("mct_"), std::string::npos) << "the warning never shows the token";
}

// A value given on the command line stays one argument: no shell ever sees it.
TEST_F(MatrixProvisionTest, HostileValuesStaySingleArguments) {
  // The namespace is checked by position as well: split in two, "ns --all" would move "manage"
  // into the stub's $8, and the stub would exit with 2.
  RunResult r = run({"--slot", "x; touch pwned $(id)", "--agent", "a b", "--namespace", "ns --all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(calls().at(0), mas({"register-user", "--yes", "--no-admin", "--display-name", "A b (x; touch pwned $(id))",
                                "x; touch pwned $(id)-bot"},
                               "ns --all"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
}  // namespace tovan::testing
