// The command shell, run as the real binary: the whole tree, help, argument
// rules, error reports with their exit status, and the completion scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/failure_report.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

// One command as help is expected to show it. `use` is the usage text after the parent's path and
// may carry argument names, while the last word of `path` is the bare name in the parent's list.
// `group` marks a command that has subcommands, whose usage line ends in [command] instead of
// [flags].
struct TreeEntry {
  std::vector<std::string> path;  // words after "tovan"
  std::string use;
  std::string shortHelp;
  bool group;
};

// The whole command tree with its use lines and short descriptions.
const std::vector<TreeEntry>& tree() {
  // The order of the entries does not matter, since each is checked by itself. The table is not
  // the full set of names: completion, doctor, help, version and "agent mcp" appear only in the
  // lists that other tests compare. A new command therefore needs an entry here and a place in the
  // expected list of its parent, where a test has one.
  static const std::vector<TreeEntry> entries = {
      {{"agent"}, "agent", "Agent session utilities (relay registration, wakeup listener)", true},
      {{"agent", "wakeup"}, "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit", false},
      {{"agent", "register"}, "register", "Register a wakeup URL with the relay (one-shot)", false},
      {{"agent", "deregister"}, "deregister", "Deregister a wakeup URL from the relay (one-shot)", false},
      {{"agent", "slot-info"}, "slot-info", "Print the slot name and wakeup listener port for the current worktree", false},
      {{"agent", "done"}, "done", "Signal the dispatcher that this slot has finished its assigned work", false},
      {{"agent", "opened-pr"}, "opened-pr <pr>", "Tell the dispatcher which PR this slot just opened", false},
      {{"ci"}, "ci", "Interact with Forgejo Actions CI", true},
      {{"ci", "logs"}, "logs", "View Forgejo Actions run/task logs", false},
      {{"ci", "workflow"}, "workflow", "Manage Forgejo Actions workflows", true},
      {{"ci", "workflow", "list"}, "list", "List all workflows in the repo", false},
      {{"ci", "workflow", "run"}, "run <workflow-file>", "Dispatch a workflow_dispatch event", false},
      {{"comment"}, "comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", false},
      {{"codesearch"}, "codesearch", "Search code via Sourcebot", true},
      {{"codesearch", "repos"}, "repos", "List repositories indexed by Sourcebot", false},
      {{"codesearch", "search"}, "search <query>", "Search code across indexed repositories", false},
      {{"dispatcher"}, "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots", true},
      {{"dispatcher", "run"}, "run", "Start the dispatcher: register with the relay and route events to slots", false},
      {{"dispatcher", "broadcast"}, "broadcast", "Send a message to all slot wakeup listeners via the local dispatcher", false},
      {{"dispatcher", "status"}, "status", "Show the slots and the queue of a running dispatcher", false},
      {{"forgejo"}, "forgejo", "Manage Forgejo resources (users, tokens, etc.)", true},
      {{"forgejo", "mirror-repo"}, "mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository", false},
      {{"forgejo", "provision"}, "provision", "Declaratively provision per-slot Forgejo accounts and API tokens", false},
      {{"issue"}, "issue", "Manage Forgejo issues", true},
      {{"issue", "view"}, "view [repo] <issue>", "View a Forgejo issue with its full body", false},
      {{"keycloak"}, "keycloak", "Keycloak administration utilities", true},
      {{"keycloak", "add-user"}, "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO", false},
      {{"matrix-send"}, "matrix-send <room-id>", "Send a message to a Matrix room", false},
      {{"matrix-read"}, "matrix-read <room-id>", "Read recent messages from a Matrix room", false},
      {{"matrix"}, "matrix", "Manage Matrix resources (users, tokens, etc.)", true},
      {{"matrix", "provision"}, "provision", "Declaratively provision per-slot Matrix accounts and access tokens", false},
      {{"pr"}, "pr", "Manage Forgejo pull requests (per-slot identity aware)", true},
      {{"pr", "create"}, "create", "Create a pull request", false},
      {{"pr", "list"}, "list", "List pull requests", false},
      {{"pr", "view"}, "view <number>", "View a pull request", false},
      {{"pr", "merge"}, "merge <number>", "Merge a pull request", false},
      {{"relay"}, "relay", "Webhook relay from Forgejo to the dispatcher and the slots", true},
      {{"relay", "run"}, "run", "Start the webhook relay: Forgejo deliveries in, wakeup events out", false},
  };
  return entries;
}

// Joins the words with single spaces; an empty list gives an empty string, which the callers use
// for the root command.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Names listed under "Available Commands:" in a help text.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  bool inList = false;
  while (std::getline(in, line)) {
    if (line == "Available Commands:") {
      inList = true;
      continue;
    }
    if (inList) {
      // The list ends at the first blank line, so the flags that follow it in the help text are
      // not taken for commands.
      if (line.empty()) break;
      // Each line is indented by two spaces and the name ends at the next space. For "  ci
      // Interact" the search from position 2 finds 4, so two characters are taken: "ci".
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

TEST(CommandShellTest, NoArgumentsPrintsRootHelpListingEveryTopLevelCommand) {
  auto r = runTovan({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(r.out.rfind("VEMR tovan monorepo toolkit\n\nUsage:\n  tovan [command]\n", 0), 0u) << r.out;
  // The comparison covers order as well as content: the names are sorted, and a command added at
  // the top level fails here until it is listed.
  EXPECT_EQ(listedCommands(r.out),
            (std::vector<std::string>{"agent", "ci", "codesearch", "comment", "completion", "dispatcher", "doctor", "forgejo",
                                      "help", "issue", "keycloak", "matrix", "matrix-read", "matrix-send", "pr", "relay",
                                      "version"}));
}

TEST(CommandShellTest, EveryCommandOfTheTreeHasItsUseLineAndDescription) {
  for (const auto& e : tree()) {
    std::vector<std::string> args = e.path;
    args.push_back("--help");
    auto r = runTovan(args);
    ASSERT_EQ(r.exitCode, 0) << join(e.path) << "\n" << r.err;
    EXPECT_TRUE(r.err.empty());
    // No path in the table is empty, so stepping back from its end is valid. A top-level command
    // gets an empty parent, which stands for the root.
    std::vector<std::string> parent(e.path.begin(), e.path.end() - 1);
    std::string parentPath = join(parent);
    // A group shows its path and [command]; any other command shows its parent's path and its own
    // use line. {"pr", "view"} gives "  tovan pr view <number> [flags]", and "comment", with no
    // parent, gives "  tovan comment [repo] <issue> [flags]".
    std::string usage = e.group ? "  tovan " + join(e.path) + " [command]\n"
                                : "  tovan " + (parentPath.empty() ? "" : parentPath + " ") + e.use + " [flags]\n";
    EXPECT_NE(r.out.find("Usage:\n" + usage), std::string::npos) << join(e.path) << ":\n" << r.out;

    // The parent lists it with its description, padded to the name column.
    auto p = runTovan(parent.empty() ? std::vector<std::string>{"--help"} : parent);
    std::string name = e.path.back();
    // Names are padded to 11 characters and followed by one space: "ci" gets 9 spaces of padding,
    // "mirror-repo" none. The check on the size keeps the unsigned subtraction from wrapping for a
    // longer name. The newline at each end makes the whole line match, so a description with extra
    // text after it fails.
    std::string listed = "\n  " + name + std::string(name.size() < 11 ? 11 - name.size() : 0, ' ') + " " + e.shortHelp + "\n";
    EXPECT_NE(p.out.find(listed), std::string::npos) << join(parent) << " does not list " << name << ":\n" << p.out;
  }
}

TEST(CommandShellTest, GroupsListSubcommandsInNameOrder) {
  // Unlike the table of the whole tree, these lists are compared as a whole, so an extra or
  // misplaced subcommand fails as well as a missing one.
  EXPECT_EQ(listedCommands(runTovan({"agent"}).out),
            (std::vector<std::string>{"deregister", "done", "mcp", "opened-pr", "register", "slot-info", "wakeup"}));
  EXPECT_EQ(listedCommands(runTovan({"pr"}).out), (std::vector<std::string>{"create", "list", "merge", "view"}));
  EXPECT_EQ(listedCommands(runTovan({"ci"}).out), (std::vector<std::string>{"logs", "workflow"}));
  EXPECT_EQ(listedCommands(runTovan({"forgejo"}).out), (std::vector<std::string>{"mirror-repo", "provision"}));
}

TEST(CommandShellTest, ArgumentRuleViolationsReportTwiceWithUsageAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usageLine;
  };
  const Case cases[] = {
      {{"pr", "view"}, "accepts 1 arg(s), received 0", "  tovan pr view <number> [flags]"},
      {{"comment", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3", "  tovan comment [repo] <issue> [flags]"},
      {{"codesearch", "repos", "extra"}, "unknown command \"extra\" for \"tovan codesearch repos\"", "  tovan codesearch repos [flags]"},
      {{"agent", "opened-pr", "1", "2"}, "accepts 1 arg(s), received 2", "  tovan agent opened-pr <pr> [flags]"},
      {{"pr", "list", "--no-such-flag"}, "unknown flag: --no-such-flag", "  tovan pr list [flags]"},
  };
  for (const auto& c : cases) {
    auto r = runTovan(c.args);
    EXPECT_EQ(r.exitCode, 1) << join(c.args);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The report is checked from both ends: it has to start with the error and the usage line, and
    // to close with a blank line and the bare message. The flag list between them is left open, so
    // a new flag does not break this test.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:\n" + c.usageLine + "\n", 0), 0u) << r.err;
    const std::string tail = "\n\n" + c.message + "\n";
    // Without this check a report shorter than the tail would make the unsigned subtraction below
    // wrap round, and substr would throw instead of giving a readable failure.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  }
}

// Output that could not be written is a failure, not a success: a full disk
// or a closed standard output ends the command with status 1 and one line.
TEST(CommandShellTest, OutputThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::string args;
    std::string redirect;
    std::string error;
  };
  // Writing to /dev/full fails with "no space left on device", and >&- starts the command with its
  // standard output closed, which gives "bad file descriptor". The commands cover three sources of
  // output: a plain command, the help text and a generated script.
  const Case cases[] = {
      {"version", ">/dev/full", "Error: writing standard output: no space left on device\n"},
      {"--help", ">/dev/full", "Error: writing standard output: no space left on device\n"},
      {"completion bash", ">/dev/full", "Error: writing standard output: no space left on device\n"},
      {"version", ">&-", "Error: writing standard output: bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.redirect);
    // The word after the script becomes $0, so the path of the binary needs no quoting inside the
    // script text. The arguments are part of that text and are split by the shell, which turns
    // "completion bash" into two words. With exec the binary replaces the shell, so the status and
    // the error output are its own.
    BackgroundProcess sh({"/bin/sh", "-c", "exec \"$0\" " + c.args + " " + c.redirect, tovanBinary()});
    RunResult r = sh.wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // The same commands with somewhere to write succeed.
  EXPECT_EQ(runTovan({"version"}).exitCode, 0);
  // /dev/null is no terminal and no pipe either, but it accepts what is written, so the failures
  // above come from the failed write and not from the redirection.
  BackgroundProcess devNull({"/bin/sh", "-c", "exec \"$0\" --help >/dev/null", tovanBinary()});
  RunResult quiet = devNull.wait();
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(CommandShellTest, UnknownTopLevelWordSuggestsAndFails) {
  auto r = runTovan({"prr"});
  EXPECT_EQ(r.exitCode, 1);
  // The message itself ends in a newline, and the report adds another each time it prints it. That
  // makes the blank line before "Run 'tovan --help'" and the one at the very end.
  const std::string msg = "unknown command \"prr\" for \"tovan\"\n\nDid you mean this?\n\tpr\n";
  EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'tovan --help' for usage.\n" + msg + "\n");

  // Nothing resembles this word, so the message has no suggestion and stays on one line, without
  // the blank lines of the case before.
  auto far = runTovan({"xyzzy"});
  EXPECT_EQ(far.exitCode, 1);
  EXPECT_EQ(far.err, "Error: unknown command \"xyzzy\" for \"tovan\"\nRun 'tovan --help' for usage.\n"
                     "unknown command \"xyzzy\" for \"tovan\"\n");
}

TEST(CommandShellTest, TheGroupAloneShowsItsHelp) {
  auto r = runTovan({"agent"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(r.out, runTovan({"agent", "--help"}).out);
  EXPECT_NE(r.out.find("Usage:\n  tovan agent [command]\n"), std::string::npos);
}

// What the command line refuses before anything runs: a word no command of a
// group has, a positional argument a command does not take, an empty
// broadcast. Each is a usage error: the message, the usage, the message
// again, status 1, nothing on standard output and no request made (the
// dispatcher port is one nobody listens on).
TEST(CommandShellTest, RefusedCommandLines) {
  // The arguments, the expected message and the form of the report. Cases that give no third value
  // expect the usage text. The others have to end with the one unknown word, because the loop
  // takes all the words before it as the group.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool withUsage = true;  // a group's refusal points to its help instead
  };
  const std::string port = "1";
  const Case cases[] = {
      {{"pr", "lst"}, "unknown command \"lst\" for \"tovan pr\"; did you mean \"list\"?", false},
      {{"dispatcher", "stauts"}, "unknown command \"stauts\" for \"tovan dispatcher\"; did you mean \"status\"?", false},
      {{"ci", "workflow", "lis"}, "unknown command \"lis\" for \"tovan ci workflow\"; did you mean \"list\"?", false},
      {{"agent", "frobnicate"}, "unknown command \"frobnicate\" for \"tovan agent\"", false},
      {{"dispatcher", "status", "extra-arg"}, "unknown command \"extra-arg\" for \"tovan dispatcher status\""},
      {{"agent", "done", "now"}, "unknown command \"now\" for \"tovan agent done\""},
      {{"pr", "list", "extra"}, "unknown command \"extra\" for \"tovan pr list\""},
      {{"relay", "run", "x"}, "unknown command \"x\" for \"tovan relay run\""},
      {{"dispatcher", "broadcast", "--dispatcher-port", port, "hello from op"},
       "broadcast takes its text from --message, not from arguments: tovan dispatcher broadcast --message \"hello "
       "from op\""},
      {{"dispatcher", "broadcast", "--dispatcher-port", port},
       "--message is required: a broadcast without text reaches every slot with nothing to say"},
      {{"dispatcher", "broadcast", "--dispatcher-port", port, "--message", "  "},
       "--message is required: a broadcast without text reaches every slot with nothing to say"},
      {{"agent", "register", "--relay", "127.0.0.1:8080", "--issue", "1", "--url", "http://127.0.0.1:1/wakeup"},
       "invalid --relay \"127.0.0.1:8080\": the URL has no scheme; give http://127.0.0.1:8080"},
      {{"agent", "wakeup", "--all", "--relay", "127.0.0.1:8080"},
       "invalid --relay \"127.0.0.1:8080\": the URL has no scheme; give http://127.0.0.1:8080"},
      {{"dispatcher", "run", "--relay", "127.0.0.1:8080", "--slot", "tovan-slot-1=http://127.0.0.1:19999"},
       "invalid --relay \"127.0.0.1:8080\": the URL has no scheme; give http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    auto r = runTovan(c.args);
    EXPECT_EQ(r.out, "") << join(c.args);
    if (c.withUsage) {
      expectUsageError(r, c.message);
    } else {
      // Dropping the unknown word leaves the group whose help is suggested: "ci workflow lis"
      // points to 'tovan ci workflow --help'.
      std::vector<std::string> group(c.args.begin(), c.args.end() - 1);
      EXPECT_EQ(r.exitCode, 1) << join(c.args);
      EXPECT_EQ(r.err, "Error: " + c.message + "\nRun 'tovan " + join(group) + " --help' for usage.\n" + c.message +
                           "\n");
    }
  }
  // The accepted forms still run: the broadcast reaches for the (absent)
  // dispatcher, and fails as a plain error without usage.
  auto sent = runTovan({"dispatcher", "broadcast", "--dispatcher-port", port, "--message", "hello from op"});
  EXPECT_EQ(sent.exitCode, 1);
  EXPECT_EQ(sent.err.rfind("Error: posting to dispatcher: ", 0), 0u) << sent.err;
  EXPECT_EQ(sent.err.find("Usage:"), std::string::npos) << sent.err;
}

TEST(CommandShellTest, AliasAndHelpEverywhere) {
  auto ls = runTovan({"pr", "ls", "--help"});
  auto list = runTovan({"pr", "list", "--help"});
  EXPECT_EQ(ls.exitCode, 0);
  // The alias prints the very same help, so its usage line names "list" and not the word that was
  // typed.
  EXPECT_EQ(ls.out, list.out);
  EXPECT_NE(list.out.find("Aliases:\n  list, ls\n"), std::string::npos);

  // --help wins over running the command: the number 7 is accepted, no pull request is fetched and
  // the status is 0. The output has to equal that of "help pr view", which is given no number.
  auto view = runTovan({"pr", "view", "7", "--help"});
  EXPECT_EQ(view.exitCode, 0);
  EXPECT_NE(view.out.find("Global Flags:\n"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("--host string"), std::string::npos);
  EXPECT_NE(view.out.find("--repo string"), std::string::npos);

  EXPECT_EQ(runTovan({"help", "pr", "view"}).out, view.out);
  EXPECT_EQ(runTovan({"-h"}).out, runTovan({}).out);
}

TEST(CommandShellTest, SettingsOverrideFlagDefaultsShownInHelp) {
  RunOptions opts;
  opts.env["TOVAN_FORGEJO_HOST"] = "git.example.test";
  auto r = runTovan({"pr", "list", "--help"}, opts);
  // The setting is read before the help text is made, so it appears as the default of a flag
  // although the command itself does not run.
  EXPECT_NE(r.out.find("(default \"git.example.test\")"), std::string::npos) << r.out;
}

// Help that says what the commands do: one default per flag, no promise the
// listener does not keep, an example a fleet can copy.
TEST(CommandShellTest, HelpAgreesWithBehaviour) {
  auto wakeup = runTovan({"agent", "wakeup", "--help"}).out;
  // Cuts out the one line that describes --port, so the two checks on its default cannot be met or
  // broken by other text of the help. If the flag were missing, find would give npos and substr
  // would throw, which also fails the test.
  auto portLine = wakeup.substr(wakeup.find("--port int"));
  portLine = portLine.substr(0, portLine.find('\n'));
  EXPECT_NE(portLine.find("(default: 19998+N in a tovan-slot-N worktree, else 19999)"), std::string::npos) << portLine;
  EXPECT_EQ(portLine.find("(default 19999)"), std::string::npos) << portLine;
  EXPECT_EQ(wakeup.find("slot-free notification"), std::string::npos) << wakeup;
  EXPECT_NE(wakeup.find("\"tovan agent done\" does"), std::string::npos) << wakeup;

  auto run = runTovan({"dispatcher", "run", "--help"}).out;
  EXPECT_NE(run.find("--slot tovan-slot-1=http://127.0.0.1:19999"), std::string::npos) << run;
  EXPECT_NE(run.find("--forgejo-token-file /etc/tovan/forgejo-token"), std::string::npos) << run;
  // The searches for npos guard against forms the help must not show: a slot without the "tovan-"
  // prefix and a token given directly on the command line instead of in a file.
  EXPECT_EQ(run.find("--slot slot-1="), std::string::npos) << run;
  EXPECT_EQ(run.find("--forgejo-token \""), std::string::npos) << run;
}

// One Forgejo server: either setting gives the other, and two that differ
// stop every command before it runs.
TEST(CommandShellTest, TheTwoForgejoSettingsNameOneServer) {
  RunOptions urlOnly;
  urlOnly.env["TOVAN_FORGEJO_URL"] = "http://git.example.test:3000";
  // The host is taken from the URL without its scheme but with its port, since 3000 is part of the
  // server's address. In the other direction a bare host becomes an https URL.
  EXPECT_NE(runTovan({"pr", "list", "--help"}, urlOnly).out.find("(default \"git.example.test:3000\")"),
            std::string::npos);
  RunOptions hostOnly;
  hostOnly.env["TOVAN_FORGEJO_HOST"] = "git.example.test";
  EXPECT_NE(runTovan({"dispatcher", "run", "--help"}, hostOnly).out.find("(default \"https://git.example.test\")"),
            std::string::npos);
  RunOptions agree;
  // The closing slash in the URL makes no difference: both settings are compared by the server
  // they name, not as text.
  agree.env = {{"TOVAN_FORGEJO_URL", "https://git.example.test/"}, {"TOVAN_FORGEJO_HOST", "git.example.test"}};
  EXPECT_EQ(runTovan({"pr", "list", "--help"}, agree).exitCode, 0);

  RunOptions differ;
  differ.env = {{"TOVAN_FORGEJO_URL", "https://git.example.test"}, {"TOVAN_FORGEJO_HOST", "forgejo.other.test"}};
  // slot-info has no use for a Forgejo address in what it prints, which makes it a good probe: the
  // conflict is found before the chosen command starts.
  auto r = runTovan({"agent", "slot-info"}, differ);
  expectPlainError(r, "TOVAN_FORGEJO_URL (https://git.example.test) and TOVAN_FORGEJO_HOST (forgejo.other.test) name "
                      "different Forgejo servers: set only one of them (the other follows), or make them agree");
}

// The directory of the binary under test. The completion scripts find the command by name, so the
// file in it has to be called tovan.
std::string binDir() { return std::filesystem::path(tovanBinary()).parent_path().string(); }

RunResult shell(const std::vector<std::string>& argv) {
  RunOptions opts;
  // The scripts call "tovan" back, so its directory goes first on PATH.
  opts.env["PATH"] = binDir() + ":" + std::string(getenv("PATH"));
  BackgroundProcess p(argv, opts);
  // The limit of 30 seconds keeps a shell that waits for input from holding up the whole test run.
  return p.wait(std::chrono::seconds(30));
}

TEST(CommandShellTest, BashCompletionCompletesCommandsAliasesAndFlags) {
  auto script = runTovan({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0);
  TempDir dir;
  std::string file = dir.file("tovan.bash");
  FILE* f = fopen(file.c_str(), "w");
  fwrite(script.out.data(), 1, script.out.size(), f);
  // The file has to be closed before bash reads it, since part of the script may still be in the
  // stream's buffer until then. `dir` has to outlive the calls to the lambda below for the same
  // file to be there.
  fclose(f);
  // Does by hand what bash does on Tab: fills COMP_WORDS and COMP_CWORD, calls the completion
  // function and prints COMPREPLY, one candidate per line. The shell splits `words` into array
  // elements, and `cword` counts from 0, so in "tovan pr l" the word to complete is number 2.
  auto complete = [&](const std::string& words, int cword) {
    return shell({"bash", "-c", "source " + file + "; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) +
                                    "; _tovan_complete; printf '%s\\n' \"${COMPREPLY[@]}\""})
        .out;
  };
  EXPECT_EQ(complete("tovan pr l", 2), "list\nls\n");
  EXPECT_EQ(complete("tovan dis", 1), "dispatcher\n");
  // "help" takes a command's path, completed level by level.
  EXPECT_EQ(complete("tovan help dis", 2), "dispatcher\n");
  // Word 4 is "r", and the words between "help" and it lead down to the group ci workflow, where
  // only "run" begins with it.
  EXPECT_EQ(complete("tovan help ci workflow r", 4), "run\n");
  std::string flags = complete("tovan pr view --", 3);
  EXPECT_NE(flags.find("--host\n"), std::string::npos) << flags;
  EXPECT_NE(flags.find("--repo\n"), std::string::npos) << flags;
  EXPECT_NE(flags.find("--help\n"), std::string::npos) << flags;
}

TEST(CommandShellTest, FishAndZshCompletionScriptsWork) {
  // fish's complete -C prints the candidates for a given command line, so no terminal is needed.
  // The output has to be just the two names.
  auto fish = shell({"fish", "-c", "tovan completion fish | source; complete -C 'tovan pr l'"});
  EXPECT_EQ(fish.out, "list\nls\n") << fish.err;

  // zsh's completion system needs a terminal; stand in for compadd/compdef
  // to see what the completion function offers.
  auto zsh = shell({"zsh", "-c",
                    "compdef() { :; }; compadd() { shift; print -l -- \"$@\"; }; _files() { :; };"
                    " source <(tovan completion zsh); words=(tovan agent s); CURRENT=3; _tovan"});
  EXPECT_NE(zsh.out.find("slot-info\n"), std::string::npos) << zsh.out << zsh.err;
}

TEST(CommandShellTest, CompletionCallbackServesEveryShell) {
  // The last argument is the word being completed. An empty one means that the cursor stands after
  // a space, so every subcommand is offered, the alias "ls" included and in name order.
  auto r = runTovan({"__complete", "pr", ""});
  EXPECT_EQ(r.out, "create\nlist\nls\nmerge\nview\n");
  // "x" is taken as the value of --host, so the "-" after it begins a new flag. A callback that
  // did not know which flags take a value would lose its place here.
  auto flags = runTovan({"__complete", "pr", "list", "--host", "x", "-"});
  EXPECT_NE(flags.out.find("--repo\n"), std::string::npos) << flags.out;
  EXPECT_EQ(runTovan({"__complete", "dispatcher", ""}).out, "broadcast\nrun\nstatus\n");
  EXPECT_EQ(runTovan({"__complete", "help", "pr", ""}).out, "create\nlist\nls\nmerge\nview\n");
  // The flags are searched for one by one instead of comparing the whole output, so that new flags
  // can be added. The newline in each search string keeps a longer name with the same beginning
  // from matching.
  auto statusFlags = runTovan({"__complete", "dispatcher", "status", "--"}).out;
  for (const char* flag : {"--dispatcher-url\n", "--json\n"}) {
    EXPECT_NE(statusFlags.find(flag), std::string::npos) << statusFlags;
  }
  auto runFlags = runTovan({"__complete", "dispatcher", "run", "--"}).out;
  for (const char* flag : {"--forgejo-token-file\n", "--slot-token-file\n"}) {
    EXPECT_NE(runFlags.find(flag), std::string::npos) << runFlags;
  }
  // After a flag that takes a value nothing is offered (the shell completes files).
  EXPECT_EQ(runTovan({"__complete", "pr", "list", "--host", ""}).out, "");
  for (const char* sh : {"bash", "zsh", "fish", "powershell"}) {
    auto s = runTovan({"completion", sh});
    EXPECT_EQ(s.exitCode, 0) << sh;
    // Each script has to ask the binary for its candidates through this hidden command. The names
    // are therefore kept in one place, and an installed script need not change when a command is
    // added.
    EXPECT_NE(s.out.find("__complete"), std::string::npos) << sh;
  }
}

}  // namespace
}  // namespace tovan::testing
