// Every command of the tree, found by walking the help output, run once with
// every flag its help shows and a valid value of the flag's type. Whatever the
// command then does (here it fails fast: every host is a closed loopback
// port, HOME is empty, there are no tokens), parsing must store each value
// safely: no crash, no sanitizer report, no flag the parser does not know.
// Commands added later are covered without touching this test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;

struct HelpFlag {
  std::string name;
  std::string type;  // "string", "int", "duration", "stringArray", ... ; empty for booleans
  std::string line;  // the whole help line, usage text included
};

struct Leaf {
  std::vector<std::string> path;  // words after "tovan"
  std::vector<std::string> required;  // placeholders of required positional arguments
  std::vector<HelpFlag> flags;        // local and inherited, as help lists them
};

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> section(const std::string& help, const std::string& title) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == title) {
      inside = true;
      continue;
    }
    if (inside) {
      if (line.empty()) break;
      lines.push_back(line);
    }
  }
  return lines;
}

// The tree below `path`, from the help of each command.
void walk(const std::vector<std::string>& path, const RunOptions& options, std::vector<Leaf>& leaves) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  RunResult r = runTovan(args, options);
  ASSERT_EQ(r.exitCode, 0) << joinWords(path) << ": " << r.err;

  auto commands = section(r.out, "Available Commands:");
  if (!commands.empty()) {
    for (const auto& line : commands) {
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      auto child = path;
      child.push_back(name);
      walk(child, options, leaves);
    }
    return;
  }

  Leaf leaf{path, {}, {}};
  auto usage = section(r.out, "Usage:");
  ASSERT_FALSE(usage.empty()) << r.out;
  std::istringstream words(usage[0]);
  std::string word;
  while (words >> word) {
    if (word.size() > 2 && word.front() == '<' && word.back() == '>') leaf.required.push_back(word);
  }
  static const std::regex flagLine(R"(^  (?:-., |    )--([A-Za-z0-9][A-Za-z0-9-]*)(?: ([A-Za-z0-9]+))?  )");
  for (const char* title : {"Flags:", "Global Flags:"}) {
    for (const auto& line : section(r.out, title)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, flagLine)) << joinWords(path) << ": unreadable flag line: " << line;
      if (m[1] == "help") continue;  // help skips the run operation
      leaf.flags.push_back(HelpFlag{m[1], m[2], line});
    }
  }
  leaves.push_back(std::move(leaf));
}

class FlagWalkTest : public ::testing::Test {
 protected:
  FlagWalkTest() {
    // A kubectl that refuses, first on PATH, so no cluster is ever reached.
    std::filesystem::create_directory(binDir);
    const std::string kubectl = binDir + "/kubectl";
    std::ofstream(kubectl) << "#!/bin/sh\necho 'kubectl: refused in tests' >&2\nexit 1\n";
    ::chmod(kubectl.c_str(), 0755);
    closed = "127.0.0.1:" + std::to_string(unusedPort());

    options.cwd = work.str();  // no git repository: repository inference fails at once
    options.timeout = 60s;
    options.env = {{"HOME", home.str()},
                   {"PATH", binDir + ":" + std::string(getenv("PATH"))},
                   {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
                   {"TOVAN_FORGEJO_HOST", closed},
                   {"TOVAN_FORGEJO_URL", "http://" + closed},
                   {"TOVAN_RELAY_URL", "http://" + closed},
                   {"TOVAN_MATRIX_HOMESERVER", "http://" + closed},
                   {"TOVAN_SOURCEBOT_HOST", closed},
                   {"http_proxy", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"ALL_PROXY", std::nullopt}};
    for (const char* token : {"FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN",
                              "SOURCEBOT_TOKEN", "GITEA_TOKEN"}) {
      options.env[token] = std::nullopt;
    }
  }

  // A valid value of the flag's type that keeps the command away from the
  // network: hosts and URLs name the closed port.
  std::string valueFor(const HelpFlag& f) const {
    const std::string& n = f.name;
    auto has = [&](const char* part) { return n.find(part) != std::string::npos; };
    if (f.type == "int" || f.type == "int64" || f.type == "uint") {
      return has("port") ? closed.substr(closed.find(':') + 1) : "1";
    }
    if (f.type == "duration") return "1s";
    if (f.type == "float64") return "1.5";
    if (n == "slot") return "slot-1=http://" + closed;
    if (n == "slot-token") return "slot-1=token";
    if (n == "allow-from") return "192.0.2.0/24";
    if (has("url") || has("relay") || has("homeserver") || has("server")) return "http://" + closed;
    if (has("host")) return closed;
    if (n == "repo") return "o/r";
    if (has("file") || has("dir") || has("output") || has("path")) return work.file("given-" + n);
    return "x";
  }

  std::string positional(const std::string& placeholder) const {
    return placeholder.find("url") != std::string::npos ? "http://" + closed + "/x.git" : "1";
  }

  TempDir home;
  TempDir work;
  TempDir binRoot;
  std::string binDir = binRoot.file("bin");
  std::string closed;
  RunOptions options;
};

TEST_F(FlagWalkTest, EveryCommandParsesEveryFlagItsHelpShows) {
  std::vector<Leaf> leaves;
  walk({}, options, leaves);
  ASSERT_GT(leaves.size(), 20u);  // the tree was really walked

  struct Running {
    const Leaf* leaf;
    std::vector<std::string> args;
    std::unique_ptr<BackgroundProcess> process;
  };
  std::vector<Running> runs;
  size_t flagsPassed = 0;
  for (const auto& leaf : leaves) {
    Running run{&leaf, leaf.path, nullptr};
    for (const auto& placeholder : leaf.required) run.args.push_back(positional(placeholder));
    for (const auto& f : leaf.flags) {
      run.args.push_back("--" + f.name);
      if (!f.type.empty()) run.args.push_back(valueFor(f));
      ++flagsPassed;
    }
    runs.push_back(std::move(run));
  }
  EXPECT_GT(flagsPassed, 40u);  // the help really listed flags
  // All at once, so commands that wait on something cost the test no more
  // than one of them would.
  for (auto& run : runs) run.process = startTovan(run.args, options);

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (auto& run : runs) {
    const std::string what = "tovan " + joinWords(run.args);
    while (run.process->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // One still serving or waiting is a long-running command: SIGTERM must
    // end it cleanly.
    RunResult r = run.process->running() ? run.process->stop(SIGTERM, 20s) : run.process->wait();
    EXPECT_FALSE(r.timedOut) << what;
    EXPECT_TRUE(r.signal == 0 || r.signal == SIGTERM) << what << "\nended by signal " << r.signal << "\n" << r.err;
    for (const char* bad : {"unknown flag", "unknown shorthand flag", "invalid argument", "flag needs an argument",
                            "required flag", "arg(s), received", "AddressSanitizer", "LeakSanitizer",
                            "UndefinedBehaviorSanitizer", "runtime error:", "ThreadSanitizer", "not implemented"}) {
      EXPECT_EQ(r.err.find(bad), std::string::npos) << what << "\n" << bad << " in:\n" << r.err;
    }
  }
}

// TOVAN_REPO is the repository setting: every --repo of the tree says in its
// help whether the setting is its default (or, for a restriction or a grant,
// that it is not).
TEST_F(FlagWalkTest, EveryRepoFlagSaysWhatTovanRepoIsToIt) {
  std::vector<Leaf> leaves;
  walk({}, options, leaves);
  size_t repoFlags = 0;
  for (const auto& leaf : leaves) {
    for (const auto& f : leaf.flags) {
      if (f.name != "repo") continue;
      ++repoFlags;
      EXPECT_NE(f.line.find("$TOVAN_REPO"), std::string::npos) << "tovan " << joinWords(leaf.path) << ": " << f.line;
    }
  }
  EXPECT_GE(repoFlags, 10u);  // the Forgejo commands, the listener, the relay one-shots, the dispatcher
}

}  // namespace
}  // namespace tovan::testing
