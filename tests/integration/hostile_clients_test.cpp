// One-shot clients against peers that misbehave on purpose: a server that
// accepts and never answers, an HTTPS Forgejo that redirects elsewhere with
// the token in hand, and the environment and search path that child
// processes (a recording `kubectl`) get.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <sstream>

#include "ci_fixture.h"

namespace tovan::testing {
namespace {

// A TCP port on 127.0.0.1 whose connections the kernel accepts and nobody
// ever reads from or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("SilentServer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using HostileClientTest = CICommandTest;

// Every request of a one-shot command is bounded: the 15-second limit of
// the Forgejo calls (shortened here through its test seam) ends a wait on a
// server that never answers.
TEST_F(HostileClientTest, NoOneShotRequestWaitsForeverOnASilentServer) {
  SilentServer silent;
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "300ms";
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "view", "12"},
      {"comment", "12", "--body", "hello"},
      {"ci", "logs", "--pr", "3"},
      {"ci", "logs", "--run", "4"},
      {"ci", "workflow", "list"},
      {"ci", "workflow", "run", "ci.yml"},
  };
  for (auto args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.insert(args.end(), {"--host", silent.hostPort()});
    RunResult r = runRaw(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kEnvToken), std::string::npos);
  }
}

// The dispatcher's broadcast client has its own, larger bound.
TEST_F(HostileClientTest, BroadcastGivesUpOnADispatcherThatNeverAnswers) {
  SilentServer silent;
  env["TOVAN_TEST_BROADCAST_TIMEOUT"] = "300ms";
  const std::string port = silent.hostPort().substr(silent.hostPort().find(':') + 1);
  RunResult r = runRaw({"dispatcher", "broadcast", "--dispatcher-port", port, "--message", "hi"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("posting to dispatcher: Post \"http://127.0.0.1:" + port +
                       "/broadcast\": context deadline exceeded"),
            std::string::npos)
      << r.err;
}

// A redirect to another scheme, port or host gets no token; one within the
// same origin keeps it.
TEST_F(HostileClientTest, TheTokenFollowsARedirectOnlyWithinItsOrigin) {
  StandInServer plain;  // http on the same host, another port
  plain.on("GET", "/api/v1/repos/owner/name/issues/5", StandInServer::reply(200, R"({"number":5,"title":"t"})"));
  plain.start();
  StandInServer otherTLS(Scheme::Https);  // https on the same host, another port
  otherTLS.on("GET", "/api/v1/repos/owner/name/issues/6", StandInServer::reply(200, R"({"number":6,"title":"t"})"));
  otherTLS.start();
  forge.on("GET", "/api/v1/repos/owner/name/issues/5", [&](const RecordedRequest&) {
    return StandInResponse{302, {{"Location", plain.baseURL() + "/api/v1/repos/owner/name/issues/5"}}, ""};
  });
  forge.on("GET", "/api/v1/repos/owner/name/issues/6", [&](const RecordedRequest&) {
    return StandInResponse{307, {{"Location", otherTLS.baseURL() + "/api/v1/repos/owner/name/issues/6"}}, ""};
  });
  forge.on("GET", "/api/v1/repos/owner/name/issues/7", [&](const RecordedRequest&) {
    return StandInResponse{301, {{"Location", "/api/v1/repos/owner/name/issues/8"}}, ""};
  });
  forge.on("GET", "/api/v1/repos/owner/name/issues/8", StandInServer::reply(200, R"({"number":8,"title":"t"})"));

  for (const char* number : {"5", "6", "7"}) {
    RunResult r = run({"issue", "view", number});
    EXPECT_EQ(r.exitCode, 0) << number << ": " << r.err;
  }
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("Authorization"), "");
  ASSERT_EQ(otherTLS.requests().size(), 1u);
  EXPECT_EQ(otherTLS.requests()[0].header("Authorization"), "");
  auto same = forge.requestsTo("/api/v1/repos/owner/name/issues/8");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), std::string("token ") + kEnvToken);
}

TEST_F(HostileClientTest, TheSourcebotKeyFollowsNoRedirectToPlainHTTP) {
  StandInServer plain;
  plain.on("POST", "/api/search", StandInServer::reply(200, R"({"files":[],"stats":{"matchCount":0}})"));
  plain.start();
  StandInServer sourcebot(Scheme::Https);
  sourcebot.on("POST", "/api/search", [&](const RecordedRequest&) {
    return StandInResponse{307, {{"Location", plain.baseURL() + "/api/search"}}, ""};
  });
  sourcebot.start();
  env["SOURCEBOT_TOKEN"] = "sourcebot-secret-key";
  RunResult r = runRaw({"codesearch", "search", "needle", "--host", sourcebot.hostPort()});
  ASSERT_EQ(plain.requests().size(), 1u) << r.err;
  EXPECT_EQ(plain.requests()[0].header("X-Sourcebot-Api-Key"), "");
  EXPECT_EQ(sourcebot.requests().at(0).header("X-Sourcebot-Api-Key"), "sourcebot-secret-key");
}

// kubectl (and the exec plugins of its kubeconfig) sees none of the
// program's secrets, and a `kubectl` in the working directory never runs,
// whatever empty or relative PATH entries say.
TEST_F(HostileClientTest, ChildrenGetNoSecretsAndNoRelativeSearchPath) {
  const std::string recordDir = home.file("recording-bin");
  const std::string envLog = home.file("kubectl-env");
  writeScript(recordDir + "/kubectl", "#!/bin/sh\nenv > '" + envLog + "'\nexit 0\n");
  const std::string planted = home.file("planted-ran");
  writeScript(checkout + "/kubectl", "#!/bin/sh\ntouch '" + planted + "'\nexit 0\n");
  std::filesystem::create_directories(checkout + "/bin");
  writeScript(checkout + "/bin/kubectl", "#!/bin/sh\ntouch '" + planted + "'\nexit 0\n");

  env["PATH"] = ":.:bin:" + recordDir + "::" + std::string(std::getenv("PATH"));
  env["MATRIX_TOKEN"] = "matrix-secret";
  env["MATRIX_BOT_TOKEN"] = "bot-secret";
  env["MATRIX_SYNC_TOKEN"] = "sync-secret";
  env["SOURCEBOT_TOKEN"] = "sourcebot-secret";
  env["TOVAN_FLEET_SECRET"] = "fleet-secret";
  env["KEEP_ME"] = "kept";
  RunResult r = runRaw({"ci", "logs", "--task", "7", "--logs", "--host", forge.hostPort()});
  EXPECT_FALSE(std::filesystem::exists(planted)) << "a kubectl from the working directory ran";
  std::ifstream in(envLog);
  ASSERT_TRUE(in) << "the recording kubectl did not run: " << r.err;
  std::stringstream seen;
  seen << in.rdbuf();
  const std::string childEnv = "\n" + seen.str();
  for (const char* secret : {kEnvToken, "matrix-secret", "bot-secret", "sync-secret", "sourcebot-secret",
                             "fleet-secret"}) {
    EXPECT_EQ(childEnv.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(childEnv.find("\nKEEP_ME=kept\n"), std::string::npos);
  // Only the absolute entries remain (the test's own PATH has no others).
  EXPECT_NE(childEnv.find("\nPATH=" + recordDir + ":" + std::string(std::getenv("PATH")) + "\n"), std::string::npos)
      << childEnv;
}

// Inside a slot, a credentials file that exists but cannot be used is said
// on stderr before the search moves on to the next source, so the slot's
// commands never take on another identity without a word.
TEST_F(HostileClientTest, AnUnusableCredentialsFileInASlotIsSaidOnStderr) {
  const std::string slot = home.file("tovan-slot-3");
  std::filesystem::create_directories(slot);
  git({"init", "-q", slot});
  git({"-C", slot, "remote", "add", "origin", "https://forge.example/owner/name.git"});
  env["FORGEJO_TOKEN"] = std::nullopt;
  env["MATRIX_TOKEN"] = std::nullopt;
  env["MATRIX_BOT_TOKEN"] = "shared-bot-token";
  writeFile(home.file("credentials.json"), "{\"tovan-slot-3\": ");
  const std::string warning = "warning: ignoring the credentials file of slot tovan-slot-3: parsing " +
                              home.file("credentials.json") + ": unexpected EOF\n";

  RunResult r = run({"pr", "view", "1"}, std::nullopt, slot);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;

  RunResult m = runRaw({"matrix-read", "!r:x", "--homeserver", "http://127.0.0.1:" + std::to_string(unusedPort())},
                       std::nullopt, slot);
  EXPECT_EQ(m.err.rfind(warning, 0), 0u) << m.err;

  // Outside a slot nothing is said: the file is no business of the command.
  RunResult outside = run({"pr", "view", "1"}, std::nullopt, plainDir());
  EXPECT_EQ(outside.err.find("warning:"), std::string::npos) << outside.err;
}

}  // namespace
}  // namespace tovan::testing
