// `cmake --install` (what `make install` runs) into a staging root: the tree
// it lays out, the installed binary finding its server module, and unit
// files that systemd accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

namespace fs = std::filesystem;

std::string installedText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

RunResult runProgram(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions options;
  options.env = std::move(env);
  BackgroundProcess process(std::move(argv), options);
  return process.wait(std::chrono::seconds(120));
}

// The build tree is where the binary under test was built.
std::string buildTree() { return fs::path(tovanBinary()).parent_path().string(); }

std::string execStartLine(const std::string& unit) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) == 0) return line;
  }
  return "";
}

// The top-level commands that a `--help` lists under "Available Commands",
// each with its one-line help.
std::map<std::string, std::string> listedCommands(const std::string& help) {
  std::map<std::string, std::string> commands;
  std::istringstream lines(help);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Available Commands:") {
      listing = true;
    } else if (listing) {
      if (line.rfind("  ", 0) != 0) break;
      const size_t nameEnd = line.find(' ', 2);
      commands[line.substr(2, nameEnd - 2)] = line.substr(line.find_first_not_of(' ', nameEnd));
    }
  }
  return commands;
}

// A name as roff source writes it.
std::string roffEscaped(std::string text) {
  for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) text.insert(at, "\\");
  return text;
}

// Man pages as man-db reads them: lexgrog finds the NAME line, groff
// formats the page without a warning.
void expectWellFormedManPage(const fs::path& page, const std::string& nameLine) {
  RunResult names = runProgram({"lexgrog", page.string()});
  EXPECT_EQ(names.exitCode, 0) << page << names.out << names.err;
  EXPECT_EQ(names.out, page.string() + ": \"" + nameLine + "\"\n");
  RunResult formatted = runProgram({"groff", "-man", "-Tutf8", "-ww", "-z", page.string()});
  EXPECT_EQ(formatted.exitCode, 0) << page << formatted.err;
  EXPECT_EQ(formatted.err, "") << page;
}

class InstallTest : public DispatcherE2E {};

TEST_F(InstallTest, StagedInstallHoldsABinaryThatFindsItsModuleUnitsAndExampleSettings) {
  TempDir stage;
  RunResult install = runProgram({"cmake", "--install", buildTree(), "--prefix", "/usr"}, {{"DESTDIR", stage.str()}});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  const fs::path root = stage.path();
  const fs::path binary = root / "usr/bin/tovan";
  for (const char* file : {"usr/bin/tovan", "usr/lib/tovan/libtovan-httpd.so",
                           "usr/lib/systemd/system/tovan-dispatcher.service",
                           "usr/lib/systemd/system/tovan-wakeup@.service",
                           "usr/lib/systemd/system/tovan-relay.service", "etc/tovan/dispatcher.env.example",
                           "etc/tovan/wakeup.env.example", "etc/tovan/relay.env.example"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file << "\n" << install.out;
  }
  EXPECT_NE(fs::status(binary).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Shell completions and the man page, made from the binary itself.
  for (const char* file : {"usr/share/bash-completion/completions/tovan", "usr/share/zsh/site-functions/_tovan",
                           "usr/share/fish/vendor_completions.d/tovan.fish", "usr/share/man/man1/tovan.1"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file << "\n" << install.out;
  }
  EXPECT_EQ(installedText(root / "usr/share/bash-completion/completions/tovan"),
            runProgram({tovanBinary(), "completion", "bash"}).out);
  // Man pages: tovan(1) and one per top-level command, tovan-<command>(1),
  // each from that command's help; help and completion have none.
  std::map<std::string, std::string> commands = listedCommands(runProgram({tovanBinary(), "--help"}).out);
  for (const char* family : {"dispatcher", "relay", "agent", "pr", "help", "completion"}) {
    EXPECT_TRUE(commands.contains(family)) << family;
  }
  commands.erase("help");
  commands.erase("completion");
  const fs::path man1 = root / "usr/share/man/man1";
  std::set<std::string> pages;
  for (const auto& entry : fs::directory_iterator(man1)) pages.insert(entry.path().filename().string());
  std::set<std::string> wantPages = {"tovan.1"};
  for (const auto& [name, summary] : commands) wantPages.insert("tovan-" + name + ".1");
  EXPECT_EQ(pages, wantPages);
  expectWellFormedManPage(man1 / "tovan.1", "tovan - toolkit of a monorepo worked on by AI coding agents");
  const std::string rootPage = installedText(man1 / "tovan.1");
  for (const auto& [name, summary] : commands) {
    const fs::path page = man1 / ("tovan-" + name + ".1");
    expectWellFormedManPage(page, "tovan-" + name + " - " + summary);
    const std::string text = installedText(page);
    EXPECT_NE(text.find("\ntovan " + roffEscaped(name)), std::string::npos) << page << "\n" << text;  // its usage
    EXPECT_NE(text.find("\n.SH \"SEE ALSO\"\n.BR tovan (1)\n"), std::string::npos) << page;
    EXPECT_NE(rootPage.find("\n.BR tovan\\-" + roffEscaped(name) + " (1)"), std::string::npos) << name;
    // Listed as a name with its summary, however long the name (help2man
    // runs a name followed by one space only into the lines after it).
    EXPECT_NE(rootPage.find("\n.TP\n" + roffEscaped(name) + "\n"), std::string::npos) << name << "\n" << rootPage;
  }
  // Lines the help indents under a heading are lines of the page too, not
  // run into one paragraph (a list) or cut into paragraphs (a command line).
  for (const auto& [page, lineStart] : std::vector<std::pair<std::string, std::string>>{
           {"tovan-matrix-read.1", "2. ~/.config/tovan/credentials.json"},
           {"tovan-matrix-send.1", "3. MATRIX_BOT_TOKEN"},
           {"tovan-doctor.1", "  --repo \"$TOVAN_REPO\""}}) {
    RunResult shown = runProgram({"groff", "-man", "-Tutf8", "-P-cbou", (man1 / page).string()});
    std::istringstream lines(shown.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);) {
      found = found || line.find("        " + lineStart) != std::string::npos;
    }
    EXPECT_TRUE(found) << page << ": no line begins with " << lineStart << "\n" << shown.out;
  }
  // The shipped listener settings write lines only for the dispatcher's
  // messages, for the repository of the worktree's origin.
  const std::string wakeupEnv = installedText(root / "etc/tovan/wakeup.env.example");
  EXPECT_NE(wakeupEnv.find("\nTOVAN_WAKEUP_ARGS=\"--all --events dispatch,stop,broadcast "), std::string::npos)
      << wakeupEnv;
  // The doctor reads a unit's settings as systemd does, through sh ("set -a;
  // . /etc/tovan/<unit>.env"): every example reads there without an error,
  // each setting whole (a value with spaces, unquoted, would run as a
  // command).
  for (const auto& [file, variable, firstWords] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"dispatcher.env.example", "TOVAN_DISPATCHER_ARGS", "--slot tovan-slot-1=http://192.0.2.10:19999 --slot "},
           {"wakeup.env.example", "TOVAN_WAKEUP_ARGS", "--all --events dispatch,stop,broadcast "},
           {"relay.env.example", "TOVAN_RELAY_PORT", "8080"}}) {
    RunResult read = runProgram({"sh", "-c", "set -a; . \"$0\"; printf %s \"$" + variable + "\"",
                                 (root / "etc/tovan" / file).string()});
    EXPECT_EQ(read.exitCode, 0) << file << read.err;
    EXPECT_EQ(read.err, "") << file;
    EXPECT_EQ(read.out.rfind(firstWords, 0), 0u) << file << ": " << read.out;
  }

  const std::string dispatcherUnit = installedText(root / "usr/lib/systemd/system/tovan-dispatcher.service");
  const std::string wakeupUnit = installedText(root / "usr/lib/systemd/system/tovan-wakeup@.service");
  const std::string relayUnit = installedText(root / "usr/lib/systemd/system/tovan-relay.service");
  for (const auto* unit : {&dispatcherUnit, &wakeupUnit, &relayUnit}) {
    EXPECT_EQ(unit->find("@TOVAN_"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nRestart=on-failure\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nKillSignal=SIGTERM\n"), std::string::npos) << *unit;
  }
  // No token on the command line: the dispatcher reads its tokens from
  // credentials that systemd hands it from 0600 files.
  std::string dispatcherExec = execStartLine(dispatcherUnit);
  EXPECT_EQ(dispatcherExec.rfind("ExecStart=/usr/bin/tovan dispatcher run ", 0), 0u) << dispatcherExec;
  EXPECT_NE(dispatcherExec.find("--forgejo-token-file %d/forgejo-token"), std::string::npos) << dispatcherExec;
  EXPECT_NE(dispatcherExec.find("--slot-token-file %d/slot-tokens"), std::string::npos) << dispatcherExec;
  EXPECT_EQ(dispatcherExec.find("--forgejo-token "), std::string::npos) << dispatcherExec;
  EXPECT_NE(dispatcherUnit.find("\nLoadCredential=forgejo-token:/etc/tovan/forgejo-token\n"), std::string::npos);
  EXPECT_NE(dispatcherUnit.find("\nEnvironmentFile=/etc/tovan/dispatcher.env\n"), std::string::npos);
  // The relay's webhook secret comes the same way.
  std::string relayExec = execStartLine(relayUnit);
  EXPECT_EQ(relayExec.rfind("ExecStart=/usr/bin/tovan relay run ", 0), 0u) << relayExec;
  EXPECT_NE(relayExec.find("--webhook-secret-file %d/webhook-secret"), std::string::npos) << relayExec;
  EXPECT_NE(relayUnit.find("\nLoadCredential=webhook-secret:/etc/tovan/webhook-secret\n"), std::string::npos);
  // One listener per slot: the instance is the slot's number, the working
  // directory its worktree.
  EXPECT_EQ(execStartLine(wakeupUnit).rfind("ExecStart=/usr/bin/tovan agent wakeup ", 0), 0u) << wakeupUnit;
  EXPECT_NE(wakeupUnit.find("\nWorkingDirectory=/srv/tovan/tovan-slot-%i\n"), std::string::npos) << wakeupUnit;

  // The installed binary runs, and serves: its server module is found in
  // the installed tree (nothing of the build tree lies beside it).
  RunResult help = runProgram({binary.string(), "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("dispatcher"), std::string::npos) << help.out;

  SlotListener slot("tovan-slot-1");
  std::vector<std::string> argv = runArgs({&slot});
  argv.insert(argv.begin(), binary.string());
  RunOptions options;
  options.env = environment();
  BackgroundProcess dispatcher(argv, options);
  ASSERT_TRUE(dispatcher.waitForOutput("dispatcher: listening on :" + std::to_string(port), std::chrono::seconds(20)))
      << dispatcher.err();
  auto health = call("GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  RunResult stopped = dispatcher.stop();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;

  // Uninstalling (what make uninstall runs) removes every file and the
  // directories it leaves empty: nothing remains of the staged install.
  const std::string source = fs::path(__FILE__).parent_path().parent_path().parent_path().string();
  RunResult removed = runProgram({"cmake", "-DMANIFEST=" + buildTree() + "/install_manifest.txt",
                                  "-DDESTDIR=" + stage.str(), "-DSTOP=" + stage.str(), "-P",
                                  source + "/cmake/uninstall.cmake"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_TRUE(fs::is_empty(root)) << fs::begin(fs::recursive_directory_iterator(root))->path();
}

// Under any prefix other than /usr and /usr/local the settings live beneath
// the prefix too, and the units read them there: no root needed.
TEST(InstallPrefixTest, SettingsFollowThePrefix) {
  TempDir prefix;
  RunResult install = runProgram({"cmake", "--install", buildTree(), "--prefix", prefix.str(), "--component", "config"});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_TRUE(fs::is_regular_file(prefix.path() / "etc/tovan/dispatcher.env.example")) << install.out;
  // The examples name that directory, and each is otherwise as shipped.
  const std::string relayExample = installedText(prefix.path() / "etc/tovan/relay.env.example");
  EXPECT_NE(relayExample.find("--forgejo-token-file " + prefix.file("etc/tovan/relay-forgejo-token")), std::string::npos)
      << relayExample;
  for (const char* example : {"dispatcher.env.example", "wakeup.env.example", "relay.env.example"}) {
    std::string text = installedText(prefix.path() / "etc/tovan" / example);
    EXPECT_EQ(text.find("@TOVAN"), std::string::npos) << example;
    const std::string here = prefix.file("etc/tovan");
    for (size_t at = text.find(here); at != std::string::npos; at = text.find(here)) text.erase(at, here.size());
    EXPECT_EQ(text.find("/etc/tovan"), std::string::npos) << example << " names /etc/tovan under another prefix";
  }
  EXPECT_NE(installedText(prefix.path() / "etc/tovan/wakeup.env.example").find("tovan-wakeup@N.service"),
            std::string::npos);
  RunResult units = runProgram({"cmake", "--install", buildTree(), "--prefix", prefix.str(), "--component", "units"});
  ASSERT_EQ(units.exitCode, 0) << units.out << units.err;
  EXPECT_NE(installedText(prefix.path() / "lib/systemd/system/tovan-relay.service")
                .find("\nEnvironmentFile=" + prefix.file("etc/tovan/relay.env") + "\n"),
            std::string::npos);
}

TEST(InstallUnitsTest, SystemdAcceptsEveryUnit) {
  if (runProgram({"systemd-analyze", "--version"}).exitCode != 0) {
    GTEST_SKIP() << "systemd-analyze cannot run here (scripts/install-deps.sh test installs the systemd package)";
  }
  // Installed without a staging root, so that each unit's ExecStart names a
  // binary that exists, which systemd-analyze checks; the settings (under an
  // absolute path) are not part of these components.
  TempDir prefix;
  for (const char* component : {"runtime", "units"}) {
    RunResult install = runProgram({"cmake", "--install", buildTree(), "--prefix", prefix.str(), "--component", component});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  }
  const std::string units = prefix.file("lib/systemd/system");
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(units)) {
    std::string name = entry.path().filename().string();
    // A template is checked through an instance of it.
    std::string unit = entry.path().string();
    if (auto at = unit.rfind("@."); at != std::string::npos) unit.insert(at + 1, "3");
    RunResult verify = runProgram({"systemd-analyze", "verify", unit});
    EXPECT_EQ(verify.exitCode, 0) << name << "\n" << verify.out << verify.err;
    // Unknown keys and bad values are only warned about: none may appear.
    EXPECT_EQ(verify.err, "") << name;
    EXPECT_NE(installedText(entry.path()).find("ExecStart=" + prefix.file("bin/tovan") + " "), std::string::npos) << name;
    ++seen;
  }
  EXPECT_EQ(seen, 3u);

  // Confinement as systemd rates it: relay and dispatcher "OK" (4.0 or
  // less); the listener, which must leave the WAKEUP file where the agent
  // reads it, is rated too.
  auto exposure = [&](const std::string& unit) {
    RunResult r = runProgram({"systemd-analyze", "security", "--offline=yes", unit});
    EXPECT_EQ(r.exitCode, 0) << unit << r.out << r.err;
    const std::string marker = "Overall exposure level for ";
    auto at = r.out.find(marker);
    if (at == std::string::npos) return 10.0;
    auto colon = r.out.find(": ", at);
    return std::stod(r.out.substr(colon + 2));
  };
  EXPECT_LE(exposure(units + "/tovan-relay.service"), 4.0);
  EXPECT_LE(exposure(units + "/tovan-dispatcher.service"), 4.0);
  TempDir instanceDir;
  fs::copy_file(units + "/tovan-wakeup@.service", instanceDir.file("tovan-wakeup@3.service"));
  EXPECT_LE(exposure(instanceDir.file("tovan-wakeup@3.service")), 4.0);
}

// The units as systemd supervises them: readiness by notification, the
// order on one host, the account each runs as, the writable state.
TEST(InstallUnitsTest, UnitsAreNotifyServicesAfterTheRelayAsTheirAccounts) {
  TempDir stage;
  RunResult install = runProgram({"cmake", "--install", buildTree(), "--prefix", "/usr", "--component", "units"},
                                 {{"DESTDIR", stage.str()}});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  const fs::path units = stage.path() / "usr/lib/systemd/system";
  const std::string relay = installedText(units / "tovan-relay.service");
  const std::string dispatcher = installedText(units / "tovan-dispatcher.service");
  const std::string wakeup = installedText(units / "tovan-wakeup@.service");
  for (const auto* unit : {&relay, &dispatcher, &wakeup}) {
    EXPECT_NE(unit->find("\nType=notify\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nNoNewPrivileges=yes\n"), std::string::npos) << *unit;
  }
  for (const auto* unit : {&dispatcher, &wakeup}) {
    EXPECT_NE(unit->find("\nWants=network-online.target tovan-relay.service\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nAfter=network-online.target tovan-relay.service\n"), std::string::npos) << *unit;
  }
  // Pulled in everywhere, the relay starts only where it is set up.
  EXPECT_NE(relay.find("\nConditionPathExists=/etc/tovan/relay.env\n"), std::string::npos) << relay;
  for (const auto* unit : {&relay, &dispatcher}) {
    EXPECT_NE(unit->find("\nUser=tovan\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nProtectSystem=strict\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nStateDirectory=tovan\n"), std::string::npos) << *unit;
  }
  // The listener's account is the worktree's owner, set by the operator;
  // its /tmp and /home stay shared with the agent.
  EXPECT_EQ(wakeup.find("\nUser="), std::string::npos) << wakeup;
  EXPECT_EQ(wakeup.find("PrivateTmp=yes"), std::string::npos) << wakeup;
  EXPECT_EQ(wakeup.find("ProtectHome=yes"), std::string::npos) << wakeup;

  // The account and the directories, made in the staging root by systemd's
  // own tools as a package's installation would.
  if (runProgram({"systemd-sysusers", "--version"}).exitCode != 0) GTEST_SKIP() << "no systemd-sysusers";
  fs::create_directories(stage.path() / "etc");
  RunResult users = runProgram({"systemd-sysusers", "--root=" + stage.str(),
                                (stage.path() / "usr/lib/sysusers.d/tovan.conf").string()});
  ASSERT_EQ(users.exitCode, 0) << users.out << users.err;
  EXPECT_NE(installedText(stage.path() / "etc/passwd").find("tovan:x:"), std::string::npos);
  RunResult dirs = runProgram({"systemd-tmpfiles", "--root=" + stage.str(), "--create",
                               (stage.path() / "usr/lib/tmpfiles.d/tovan.conf").string()});
  ASSERT_EQ(dirs.exitCode, 0) << dirs.out << dirs.err;
  struct stat state {};
  ASSERT_EQ(::stat((stage.path() / "var/lib/tovan").c_str(), &state), 0);
  EXPECT_EQ(state.st_mode & 07777, 0750u);
  EXPECT_NE(state.st_uid, 0u);
  EXPECT_TRUE(fs::is_directory(stage.path() / "srv/tovan"));
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
