// Tests of runProcess with real child processes (sh, cat, head, grep).
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/temp_dir.h"

namespace tovan {
namespace {

// The script travels as a single argument to sh -c, so the tests can use redirections, pipes and
// $$ without any quoting of their own.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  return runProcess({"sh", "-c", script}, options);
}

TEST(RunProcess, CapturesStdoutAndStderrSeparately) {
  ProcessResult r = sh("echo out; echo err >&2");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.error);
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    int exitCode;
    std::string error;
  };
  // $$ is the shell's own process id, so in the last four cases the direct child itself dies of
  // the signal. There is no exit status then, and exitCode is -1.
  const std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"exit 1", 1, "exit status 1"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -INT $$", -1, "signal: interrupt"},
      {"kill -HUP $$", -1, "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = sh(c.script);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(static_cast<bool>(r.error), !c.error.empty());
  }
}

TEST(RunProcess, MissingExecutableOnPath) {
  ProcessResult r = runProcess({"tovan-no-such-command", "x"});
  EXPECT_EQ(r.error.message(), "exec: \"tovan-no-such-command\": executable file not found in $PATH");
  EXPECT_EQ(r.exitCode, -1);
}

// A name with a slash is not looked up in PATH; it fails when it is executed, so the message
// differs from that of a bare name.
TEST(RunProcess, MissingExecutableByPath) {
  ProcessResult r = runProcess({"/nonexistent/tool"});
  EXPECT_EQ(r.error.message(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_EQ(r.exitCode, -1);
}

TEST(RunProcess, EmptyArgvIsAnError) {
  EXPECT_TRUE(runProcess({}).error);
}

TEST(RunProcess, StandardInputIsDevNullWithoutInput) {
  ProcessResult r = runProcess({"cat"});
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.error);
}

TEST(RunProcess, FeedsLargeInputWhileDrainingLargeOutput) {
  // The child writes 2 MB before it reads anything: writing all input first
  // would deadlock on full pipes.
  std::string input(8 << 20, '\0');
  // A repeating alphabet, unlike one repeated byte, makes lost or misplaced pieces show up in the
  // comparison, and it cannot be mistaken for the zeros that head writes.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  ProcessResult r = sh("head -c 2000000 /dev/zero; cat", ProcessOptions{.input = input});
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(r.out.size(), 2000000 + input.size());
  EXPECT_EQ(r.out.substr(2000000), input);
}

// The 4 MiB input is more than a pipe normally buffers, so the write cannot simply finish before
// true exits.
TEST(RunProcess, ChildThatIgnoresItsInputIsNotAnError) {
  // Writing to a pipe nobody reads gives EPIPE; that must neither kill us
  // (SIGPIPE) nor become the result.
  ProcessResult r = runProcess({"true"}, ProcessOptions{.input = std::string(4 << 20, 'x')});
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.exitCode, 0);
}

// The input is set but empty here, unlike in the test without input. cat ends only once it sees
// the end of its input, so a write end left open would make this test hang.
TEST(RunProcess, EmptyInputGivesEndOfFile) {
  ProcessResult r = runProcess({"cat"}, ProcessOptions{.input = std::string()});
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.error);
}

// Separate pipes for the two streams would lose the order in which their writes alternate. In this
// mode everything arrives in out and err stays empty.
TEST(RunProcess, CombinedKeepsTheOrderOfWrites) {
  ProcessResult r = sh("echo one; echo two >&2; echo three; echo four >&2",
                       ProcessOptions{.output = ProcessOutput::Combined});
  EXPECT_EQ(r.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProcess, CaptureStdoutLeavesStderrAlone) {
  ProcessResult r = sh("echo out; echo err >&2", ProcessOptions{.output = ProcessOutput::CaptureStdout});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.error);
}

TEST(RunProcess, PassThroughCapturesNothing) {
  // The script sends its own output to /dev/null so that it does not mix with the test's; only the
  // exit status is of interest.
  ProcessResult r = sh("echo out >/dev/null; exit 4", ProcessOptions{.output = ProcessOutput::PassThrough});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.error.message(), "exit status 4");
}

TEST(RunProcess, RunsInTheGivenDirectory) {
  testing::TempDir dir;
  ProcessResult r = runProcess({"pwd"}, ProcessOptions{.cwd = dir.str()});
  EXPECT_EQ(r.out, dir.str() + "\n");
}

TEST(RunProcess, MissingDirectoryIsAnError) {
  ProcessResult r = runProcess({"pwd"}, ProcessOptions{.cwd = "/nonexistent/dir"});
  EXPECT_EQ(r.error.message(), "chdir /nonexistent/dir: no such file or directory");
}

TEST(RunProcess, ExtraEnvironmentAddsAndReplaces) {
  ::setenv("TOVAN_PROCESS_TEST_OLD", "old", 1);
  // The first line of output shows the values, the second counts the entries for the old name. A
  // count of 1 means that the new value stands in place of the inherited one, not beside it.
  ProcessResult r = sh("echo \"$TOVAN_PROCESS_TEST_OLD/$TOVAN_PROCESS_TEST_NEW\"; env | grep -c '^TOVAN_PROCESS_TEST_OLD='",
                       ProcessOptions{.extraEnv = {"TOVAN_PROCESS_TEST_OLD=replaced", "TOVAN_PROCESS_TEST_NEW=new"}});
  ::unsetenv("TOVAN_PROCESS_TEST_OLD");
  EXPECT_EQ(r.out, "replaced/new\n1\n");
}

TEST(RunProcess, ChildGetsNoOtherDescriptorsAndDefaultSignals) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, which the child does have, so the check needs one
  // above them.
  ASSERT_GE(leaky, 3);
  auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the HTTP server sets it
  // $$ makes the shell look at its own descriptors and signal state. An ignored signal stays
  // ignored across exec, so the child has SIGPIPE at its default only if runProcess resets it.
  ProcessResult r = sh("test -e /proc/$$/fd/" + std::to_string(leaky) +
                       " && echo leaked || echo closed; grep '^SigIgn' /proc/$$/status");
  std::signal(SIGPIPE, previous);
  ::close(leaky);
  ASSERT_EQ(r.out.rfind("closed\nSigIgn:\t", 0), 0u) << r.out;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. With SIGPIPE as 13 that is bit
  // 12, or 0x1000, and it must be clear.
  unsigned long long ignored = std::stoull(r.out.substr(std::string("closed\nSigIgn:\t").size()), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(RunProcess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        // Each word is unique among the 120 runs, so output that reached the wrong caller would
        // show. A write end inherited by another thread's child could keep cat waiting for the end
        // of its input.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        ProcessResult r = runProcess({"cat"}, ProcessOptions{.input = word});
        if (r.out != word || r.error) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// Runs runPipeToStdout in a child whose stdout and stderr are files, so what
// the pipeline writes to "our" streams can be read back.
struct PipeRun {
  PipelineResult result;
  std::string out;
  std::string err;
};

// Descriptors 1 and 2 of the test process itself point at the files while the pipeline runs, so
// nothing else should write to them meanwhile.
PipeRun pipeThroughFiles(const std::vector<std::string>& producer, const std::vector<std::string>& consumer) {
  testing::TempDir dir;
  std::string outPath = dir.file("out"), errPath = dir.file("err");
  PipeRun run;
  int savedOut = ::dup(1), savedErr = ::dup(2);
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Text still buffered from before must leave before the switch, or it would land in the out
  // file. The second flush does the same for the way back.
  std::fflush(stdout);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  run.result = runPipeToStdout(producer, consumer);
  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  // Closing these leaves 1 and 2 open, since dup2 made them descriptors of their own.
  for (int fd : {savedOut, savedErr, outFd, errFd}) ::close(fd);
  auto slurp = [](const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  };
  run.out = slurp(outPath);
  run.err = slurp(errPath);
  return run;
}

TEST(RunPipeToStdout, ProducerFeedsConsumerAndStreamsGoWhereTheySay) {
  // The upper-case result shows that the text went through the consumer and not straight to
  // stdout.
  PipeRun r = pipeThroughFiles({"sh", "-c", "echo one; echo two; echo diag >&2"},
                               {"sh", "-c", "tr a-z A-Z; echo hidden >&2"});
  EXPECT_FALSE(r.result.producer.error);
  EXPECT_FALSE(r.result.consumer.error);
  EXPECT_EQ(r.out, "ONE\nTWO\n");
  EXPECT_EQ(r.err, "diag\n");  // the producer's; the consumer's is captured
  EXPECT_EQ(r.result.consumer.err, "hidden\n");
}

TEST(RunPipeToStdout, FailuresOfEitherSide) {
  PipeRun r = pipeThroughFiles({"sh", "-c", "exit 3"}, {"cat"});
  EXPECT_EQ(r.result.producer.error.message(), "exit status 3");
  EXPECT_FALSE(r.result.consumer.error);

  // A consumer that stops reading leaves the producer to die of SIGPIPE.
  r = pipeThroughFiles({"sh", "-c", "exec yes"}, {"sh", "-c", "head -c 10 >/dev/null; exit 4"});
  // exec replaces the shell with yes, so the signal hits the direct child; otherwise a shell in
  // between could report it as an ordinary exit status.
  EXPECT_EQ(r.result.producer.signal, SIGPIPE);
  EXPECT_EQ(r.result.consumer.error.message(), "exit status 4");

  r = pipeThroughFiles({"tovan-no-such-producer"}, {"cat"});
  EXPECT_EQ(r.result.producer.error.message(),
            "exec: \"tovan-no-such-producer\": executable file not found in $PATH");

  // Without a consumer the producer still runs to its end.
  r = pipeThroughFiles({"sh", "-c", "echo x; exit 2"}, {"tovan-no-such-consumer"});
  EXPECT_EQ(r.result.consumer.error.message(),
            "exec: \"tovan-no-such-consumer\": executable file not found in $PATH");
  // Status 2 shows that the producer was not stopped by SIGPIPE, and the empty out that its x did
  // not fall through to stdout.
  EXPECT_EQ(r.result.producer.error.message(), "exit status 2");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tovan
