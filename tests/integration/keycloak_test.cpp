// `tovan keycloak add-user` with a stand-in `kubectl` first on PATH. The
// stand-in records the arguments it was given and, like the pod would, runs
// the remote command with bash, where a stand-in kcadm.sh records the words
// it received. So the tests see both what tovan asked kubectl to run and what
// the shell inside the pod made of it.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure_report.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

// Runs the real command against two small shell scripts and checks its exit code, its output and
// the words each script wrote to a shared temporary directory. The fixture writes both scripts and
// builds the environment, a test runs the command through it, and the recorded files are then read
// back and compared with the expected words. The recordings are numbered by counting those already
// present, so tests that loop over cases must clear them between runs. Two variables in the
// environment make either script fail at a chosen step.
constexpr const char* kPodPassword = "pod-admin-pw";

// kubectl -n NS exec WORKLOAD -- bash -c SCRIPT: records its arguments (NUL
// after each), says on stderr where it execs, then runs SCRIPT with bash and
// the pod's environment, kcadm.sh's path replaced by the stand-in's.
constexpr const char* kKubectl = R"SH(#!/bin/bash
printf '%s\0' "$@" > "$STANDIN_DIR/kubectl-args"
echo "kubectl: exec into $4 in $2" >&2
case "$KUBECTL_MODE" in
  no-cluster) echo "error: You must be logged in to the server (Unauthorized)" >&2; exit 1 ;;
  killed) kill -TERM $$ ;;
esac
if [ "$1 $3 $5 $6 $7" != "-n exec -- bash -c" ] || [ $# -ne 8 ]; then
  echo "kubectl: unexpected arguments" >&2
  exit 2
fi
script="${8//\/opt\/bitnami\/keycloak\/bin\/kcadm.sh/$STANDIN_DIR/kcadm.sh}"
KEYCLOAK_ADMIN_PASSWORD="$POD_PASSWORD" exec bash -c "$script"
)SH";

// kcadm.sh: each call's words into call-N (NUL after each); a line on stdout.
constexpr const char* kKcadm = R"SH(#!/bin/bash
n=$(ls "$STANDIN_DIR" | grep -c '^call-')
printf '%s\0' "$@" > "$STANDIN_DIR/call-$n"
if [ "$1" = config ] && [ "$KCADM_MODE" = bad-login ]; then
  echo "Invalid user credentials [invalid_grant]" >&2; exit 1
fi
if [ "$1" = create ] && [ "$KCADM_MODE" = exists ]; then
  echo "User exists with same username" >&2; exit 1
fi
echo "kcadm: $1 $2"
)SH";

class KeycloakAddUserTest : public ::testing::Test {
 protected:
  KeycloakAddUserTest() {
    std::filesystem::create_directories(bin);
    // Only kubectl goes into the directory on PATH. kcadm.sh stays outside it, so it is reached
    // only through the absolute path that the kubectl script substitutes.
    writeExecutable(bin + "/kubectl", kKubectl);
    writeExecutable(dir.file("kcadm.sh"), kKcadm);
    // The system directories after bin supply the bash, ls and grep that the scripts use. An empty
    // mode matches no failure branch, so the default environment is the success path.
    env = {
        {"PATH", bin + ":/usr/bin:/bin"},
        {"STANDIN_DIR", dir.str()},
        {"POD_PASSWORD", kPodPassword},
        {"KUBECTL_MODE", ""},
        {"KCADM_MODE", ""},
    };
  }

  static void writeExecutable(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk and no
    // writer holds the file when it is later executed.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  RunResult run(std::vector<std::string> args) {
    const std::vector<std::string> command = {"keycloak", "add-user"};
    args.insert(args.begin(), command.begin(), command.end());
    RunOptions options;
    options.env = env;
    // Relative paths resolve inside the temporary directory, so a `touch pwned` that some shell
    // did execute would leave its file where the tests look for it.
    options.cwd = dir.str();
    return runTovan(std::move(args), options);
  }

  // Words separated by NULs in a file; nullopt when there is no such file.
  std::optional<std::vector<std::string>> words(const std::string& name) const {
    // Every word ends in a NUL, so an empty argument comes back as an empty string and the last
    // NUL adds no extra word. Newlines inside a word survive.
    std::ifstream in(dir.file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> out;
    std::string word;
    while (std::getline(in, word, '\0')) out.push_back(word);
    return out;
  }

  // Whatever kubectl said first, then the report of the message.
  static void expectFailure(const RunResult& r, const std::string& message) {
    // The search is case-sensitive, so kubectl's own lowercase "error: " stays in the prefix and
    // is not taken for the start of the report.
    auto at = r.err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    expectFailureReport(r, message, r.err.substr(0, at));
  }

  static std::vector<std::string> loginWords() {
    // The password appears here by value although the script sent to the pod holds only a variable
    // name, so a match shows that the pod's shell expanded it.
    return {"config", "credentials", "--config", "/tmp/kcadm.config", "--server", "http://localhost:8080",
            "--realm", "master", "--user", "keycloak", "--password", kPodPassword};
  }

  static std::vector<std::string> createWords(const std::string& realm, const std::string& email,
                                              const std::string& first, const std::string& last) {
    return {"create", "users", "--config", "/tmp/kcadm.config", "-r", realm, "-s", "email=" + email,
            "-s", "username=" + email, "-s", "enabled=true", "-s", "emailVerified=true",
            "-s", "firstName=" + first, "-s", "lastName=" + last};
  }

  TempDir dir;
  std::string bin = dir.file("bin");
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(KeycloakAddUserTest, OnlyEmailUsesTheDefaultsAndEmptyNames) {
  RunResult r = run({"--email", "jane@example.com"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // kubectl's own output passes straight through, before the success line.
  EXPECT_EQ(r.out, "kcadm: config credentials\nkcadm: create users\nuser jane@example.com created in realm kube\n");
  EXPECT_EQ(r.err, "kubectl: exec into statefulset/keycloak in authentication\n");

  // The password reference is in double quotes so that the pod's shell expands it, while user
  // values are in single quotes so that it does not. The && keeps the create call from running
  // after a refused login.
  const std::string script =
      "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config "
      "--server http://localhost:8080 --realm master --user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\" && "
      "/opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config -r 'kube' "
      "-s email='jane@example.com' -s username='jane@example.com' -s enabled=true -s emailVerified=true "
      "-s firstName='' -s lastName=''";
  // A missing recording yields nullopt, which compares unequal to any list, so it fails the
  // expectation without being dereferenced.
  EXPECT_EQ(words("kubectl-args"),
            (std::vector<std::string>{"-n", "authentication", "exec", "statefulset/keycloak", "--", "bash", "-c",
                                      script}));
  EXPECT_EQ(words("call-0"), loginWords());
  EXPECT_EQ(words("call-1"), createWords("kube", "jane@example.com", "", ""));
}

TEST_F(KeycloakAddUserTest, EveryValueReachesThePodAsOneLiteralWord) {
  struct Case {
    std::string email, first, last, realm;
  };
  // Each value would change under a shell if left unquoted: spaces split it, $HOME and ${PATH}
  // expand, * can match file names, and a lone ' would end the quoting early.
  const Case cases[] = {
      {"o'brien@example.com", "Seán", "O'Brien", "kube"},
      {"a b@example.com", "Mary Ann", "van der Berg", "two words"},
      {"x@example.com; touch pwned", "$(touch pwned)", "`touch pwned`", "r;touch pwned"},
      {"$HOME@example.com", "${PATH}", "line\nfeed", "'"},
      {"\"dq\"@example.com", "back\\slash", "&& touch pwned ||", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    // With call-0 and call-1 left over, the next login would be recorded as call-2 and the checks
    // below would read the old case. kubectl-args needs no removal because each run overwrites it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("call-", 0) == 0) std::filesystem::remove(entry.path());
    }
    RunResult r = run({"--email", c.email, "--first-name", c.first, "--last-name", c.last, "--realm", c.realm,
                       "--namespace", "auth ns;x", "--workload", "pod/keycloak-0 $(x)"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "kcadm: config credentials\nkcadm: create users\nuser " + c.email + " created in realm " +
                         c.realm + "\n");
    auto args = words("kubectl-args");
    ASSERT_TRUE(args.has_value());
    // Guards the indexing below; the eight are -n, namespace, exec, workload, --, bash, -c and the
    // script.
    ASSERT_EQ(args->size(), 8u);
    // Namespace and workload are separate arguments to kubectl and never pass through the pod's
    // shell, so they must arrive without any quoting added.
    EXPECT_EQ((*args)[1], "auth ns;x");
    EXPECT_EQ((*args)[3], "pod/keycloak-0 $(x)");
    EXPECT_EQ(words("call-0"), loginWords());
    EXPECT_EQ(words("call-1"), createWords(c.realm, c.email, c.first, c.last));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
  }
}

TEST_F(KeycloakAddUserTest, SingleQuoteIsWrittenAsTheFourCharacterEscape) {
  RunResult r = run({"--email", "ob@example.com", "--last-name", "O'Brien"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto args = words("kubectl-args");
  ASSERT_TRUE(args.has_value());
  // The script holds 'O'\''Brien': the first part closes, an escaped quote follows, and a new
  // quoted part opens. This pins the spelling itself, where comparing received words would accept
  // any equivalent quoting.
  EXPECT_NE(args->back().find(" -s lastName='O'\\''Brien'"), std::string::npos) << args->back();
}

TEST_F(KeycloakAddUserTest, FailuresEndTheCommand) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string message;
    // -1 means kubectl itself never ran, 0 that it ran but no kcadm.sh call was made. A refused
    // login counts as 1 and an existing user as 2, since kcadm.sh records a call before failing
    // it.
    int kcadmCalls;          // how far the pod got
    // An empty string is found in any text, so it makes the check pass trivially.
    std::string errContains;  // what kubectl or kcadm.sh said on the way
  };
  const Case cases[] = {
      {"no email", {}, {"--first-name", "Jane"}, "--email is required", -1, ""},
      {"kubectl missing", {{"PATH", dir.file("empty")}}, {"--email", "j@example.com"},
       "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH", -1, ""},
      {"no cluster access", {{"KUBECTL_MODE", "no-cluster"}}, {"--email", "j@example.com"},
       "kubectl exec failed: exit status 1", 0, "You must be logged in to the server"},
      {"kubectl killed", {{"KUBECTL_MODE", "killed"}}, {"--email", "j@example.com"},
       "kubectl exec failed: signal: terminated", 0, ""},
      {"login refused", {{"KCADM_MODE", "bad-login"}}, {"--email", "j@example.com"},
       "kubectl exec failed: exit status 1", 1, "Invalid user credentials"},
      {"user exists", {{"KCADM_MODE", "exists"}}, {"--email", "j@example.com"},
       "kubectl exec failed: exit status 1", 2, "User exists with same username"},
  };
  // Serves as the whole PATH in the case without kubectl; being a directory, it outlives the
  // cleanup in the loop.
  std::filesystem::create_directories(dir.file("empty"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      // Removes the recordings of the previous case but keeps kcadm.sh. The bin directory is not a
      // regular file and is not descended into, so kubectl stays too.
      if (entry.is_regular_file() && entry.path().filename() != "kcadm.sh") std::filesystem::remove(entry.path());
    }
    // Overrides are laid over the shared environment and undone right after the run, otherwise one
    // case's PATH or mode would leak into the next.
    auto saved = env;
    for (const auto& [k, v] : c.env) env[k] = v;
    RunResult r = run(c.args);
    env = saved;
    expectFailure(r, c.message);
    EXPECT_EQ(r.out.find(" created in realm "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
    // The kubectl script writes this file before it looks at its mode, so the file exists even
    // when the script then kills itself.
    EXPECT_EQ(std::filesystem::exists(dir.file("kubectl-args")), c.kcadmCalls >= 0);
    // Goes one past the largest expected count, so a case expecting two calls also proves that
    // call-2 was never made.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::filesystem::exists(dir.file("call-" + std::to_string(i))), i < c.kcadmCalls) << i;
    }
  }
}

}  // namespace
}  // namespace tovan::testing
