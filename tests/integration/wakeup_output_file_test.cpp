// The WAKEUP output file nobody else can plant: a link, a file of another
// user, something that is neither a file nor a FIFO, a file with a second
// name are refused before the listener registers; a FIFO and our own file
// (narrowed to 0600) are used. Also what the listener accepts whatever the
// content type, and how deep the JSON it buffers may nest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "core/file.h"

namespace tovan::testing::agent_e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

void put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

class OutputFileTest : public ListenerTest {
 protected:
  RunResult runWith(const std::string& file) {
    port = unusedPort();
    RunOptions o = options();
    o.timeout = 20s;
    return runTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", std::to_string(port), "--url",
                     wakeupURL(), "--log-file", file},
                    o);
  }
};

TEST_F(OutputFileTest, PlantedFilesAreRefusedBeforeRegistering) {
  const std::string ours = home.file("ours.log");
  put(ours, "keep me\n");
  const std::string missing = home.file("missing-target.log");
  const std::string toOurs = home.file("link-to-ours.log");
  const std::string toMissing = home.file("link-to-missing.log");
  fs::create_symlink(ours, toOurs);
  fs::create_symlink(missing, toMissing);
  const std::string foreign = home.file("foreign.log");
  put(foreign, "");
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
  const std::string foreignFifo = home.file("foreign.fifo");
  ASSERT_EQ(::mkfifo(foreignFifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(foreignFifo.c_str(), kNobody, kNobody), 0);
  const std::string directory = home.file("a-directory");
  fs::create_directory(directory);
  const std::string linked = home.file("second-name.log");
  ASSERT_EQ(::link(ours.c_str(), linked.c_str()), 0);

  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {toOurs, "it is a symbolic link, which is not followed"},
      {toMissing, "it is a symbolic link, which is not followed"},
      {foreign, "owned by another user (uid 65534)"},
      // Refused before it is opened, so nobody's FIFO can hold the start up.
      {foreignFifo, "owned by another user (uid 65534)"},
      {directory, "not a regular file or FIFO"},
      {linked, "it has other names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = runWith(c.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.err.find("opening log file " + c.path + ": " + c.reason), std::string::npos) << r.err;
  }
  EXPECT_TRUE(relay.registrations().empty());
  EXPECT_EQ(*readFile(ours), "keep me\n");
  EXPECT_FALSE(fs::exists(missing));
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // not ours to narrow
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(OutputFileTest, OurOwnFileIsNarrowedAndUsed) {
  const std::string ours = home.file("own.log");
  put(ours, "earlier line\n");
  ASSERT_EQ(::chmod(ours.c_str(), 0644), 0);
  logFile = ours;
  auto listener = startOnFreePort();
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  post(R"({"event":"dispatch","issue":1})");
  EXPECT_EQ(*readFile(ours), "earlier line\nWAKEUP {\"event\":\"dispatch\",\"issue\":1}\n");
  EXPECT_EQ(listener->stop(SIGTERM).exitCode, 0);
}

TEST_F(OutputFileTest, OurOwnFifoIsUsed) {
  const std::string fifo = home.file("wakeup.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader, as an agent's tail would be.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  logFile = fifo;
  auto listener = startOnFreePort();
  post(R"({"event":"stop"})");
  const std::string want = "WAKEUP {\"event\":\"stop\"}\n";
  std::string got;
  for (int i = 0; i < 200 && got.size() < want.size(); ++i) {
    char buf[256];
    ssize_t n = ::read(reader, buf, sizeof(buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(listener->stop(SIGTERM).exitCode, 0);
  ::close(reader);
}

// JSON nested beyond the bound is refused with 400 and never buffered, so
// /pending can always write back what it holds; the listener lives on.
TEST_F(OutputFileTest, DeepNestingIsRefusedAndPendingStaysSafe) {
  auto listener = startOnFreePort();
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string cut = std::string(200000, '[');  // not even complete JSON
  const std::string atBound = std::string(512, '[') + std::string(512, ']');
  for (const auto& body : {deep, cut}) {
    auto r = call("POST", "/wakeup", body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "JSON nested more than 512 levels deep\n");
  }
  post(atBound);
  post("plain text, not JSON");
  EXPECT_EQ(pending(), "[" + atBound + ",\"plain text, not JSON\"]\n");
  const std::string file = *readFile(logFile);
  EXPECT_EQ(file, "WAKEUP " + atBound + "\nWAKEUP plain text, not JSON\n");
  EXPECT_TRUE(listener->running());
  EXPECT_EQ(listener->stop(SIGTERM).exitCode, 0);
}

// The content type changes nothing of what /wakeup takes: a form-encoded or
// multipart body over 8 KiB is a notification like any other.
TEST_F(OutputFileTest, TheContentTypeChangesNothing) {
  auto listener = startOnFreePort();
  const std::string body = R"({"event":"dispatch","intent":")" + std::string(20000, 'x') + R"("})";
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=xyz", "text/plain"}) {
    SCOPED_TRACE(type);
    HttpRequest r;
    r.method = "POST";
    r.url = wakeupURL();
    r.body = body;
    r.headers = {{"Content-Type", type}};
    auto answer = client.send(r);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  const std::string line = "WAKEUP " + body + "\n";
  EXPECT_EQ(*readFile(logFile), line + line + line);
  EXPECT_EQ(listener->stop(SIGTERM).exitCode, 0);
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
