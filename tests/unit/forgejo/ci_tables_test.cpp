// Run durations, the run/task/workflow tables, log paths and the branch test
// of runs.
#include "forgejo/ci_tables.h"

#include <gtest/gtest.h>

#include "forgejo/task_logs.h"

namespace tovan::forgejo {
namespace {

// Checks what is derived from CI runs and tasks: rounded durations, two column tables, the path of
// a task's log and whether a run belongs to a branch. The records are built by hand, and the
// results are compared whole, so padding, rule length and cuts all count. This helper makes a run
// from two RFC 3339 stamps; an empty one leaves that time at zero, and the others must parse
// because the result is dereferenced at once.
WorkflowRun timed(const std::string& created, const std::string& updated) {
  WorkflowRun run;
  if (!created.empty()) run.created = *Time::parseRFC3339(created);
  if (!updated.empty()) run.updated = *Time::parseRFC3339(updated);
  return run;
}

TEST(RunDuration, Table) {
  struct Case {
    std::string created, updated, want;
  };
  // Half seconds round up, so 59.5 s becomes 60 s and prints as 1m00s. Equal times give "-", yet a
  // gap of 0.4 s either way gives 0s; a whole minute backwards is "-" again. Hours are not folded
  // into days: two days and one hour are 49h00m00s. In the offset case 10:00 at +02:00 is 08:00
  // UTC, which leaves 10 s.
  for (const Case& c : std::vector<Case>{
           {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z", "-"},
           {"2024-01-01T10:00:00Z", "2024-01-01T10:00:45Z", "45s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T10:01:05Z", "1m05s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T11:02:03Z", "1h02m03s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00.4Z", "0s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00.5Z", "1s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T10:00:59.5Z", "1m00s"},
           {"2024-01-01T10:00:00Z", "2024-01-01T09:59:00Z", "-"},
           {"2024-01-01T10:00:00Z", "2024-01-01T09:59:59.6Z", "0s"},  // rounds to zero, not negative
           {"", "2024-01-01T10:00:00Z", "-"},
           {"2024-01-01T10:00:00Z", "", "-"},
           {"2024-01-01T10:00:00+02:00", "2024-01-01T08:00:10Z", "10s"},
           {"2024-01-01T00:00:00Z", "2024-01-03T01:00:00Z", "49h00m00s"},
       }) {
    EXPECT_EQ(runDuration(timed(c.created, c.updated)), c.want) << c.created << " " << c.updated;
  }
}

TEST(RunTable, CutsAreCountedInBytes) {
  WorkflowRun a;
  a.indexInRepo = 1;
  a.status = "success";
  // Fourteen bytes just fit the REF column; the fifteen-byte ref below keeps 13 bytes and gets an
  // ellipsis.
  a.prettyRef = "exactly-14-byt";
  a.event = "push";
  a.title = std::string(40, 't');
  WorkflowRun b = a;
  // Seven digits in a column of six are printed in full and push the rest of the row one place to
  // the right.
  b.indexInRepo = 1234567;
  b.prettyRef = "fifteen-bytes-x";
  b.title = std::string(38, 'x') + "\xc3\xa9" + "z";  // 41 bytes: the cut splits the é
  std::string out = formatRuns({a, b});
  EXPECT_EQ(out, "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n" +
                     "1      success      -         exactly-14-byt push       " + std::string(40, 't') + "\n" +
                     "1234567 success      -         fifteen-bytes\u2026 push       " + std::string(38, 'x') +
                     "\xc3\u2026\n");
}

TEST(TaskTable, NamesAreNeverCut) {
  // The id has nine digits for a width of 8 and the status 16 letters for a width of 12; both
  // overflow, with one space still between the columns.
  CITask t{.id = 123456789, .name = std::string(70, 'n'), .runNumber = 1, .status = "in_progress_long"};
  EXPECT_EQ(formatTaskList({t}), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                                     "123456789 in_progress_long " + std::string(70, 'n') + "\n");
}

TEST(TaskLogPath, DirectoryIsTheLowByteInHex) {
  LogLocation where{.logPrefix = "/data/gitea/actions_log", .repo = "ozrick/tovan"};
  // 1326 is 5 x 256 + 46, and 46 is 2e in hex. The directory has two digits even for small ids
  // (05) and starts again at 00 for 256, while the file name keeps the decimal id.
  EXPECT_EQ(taskLogPath(where, 1326), "/data/gitea/actions_log/ozrick/tovan/2e/1326.log.zst");
  EXPECT_EQ(taskLogPath(where, 5), "/data/gitea/actions_log/ozrick/tovan/05/5.log.zst");
  EXPECT_EQ(taskLogPath(where, 255), "/data/gitea/actions_log/ozrick/tovan/ff/255.log.zst");
  EXPECT_EQ(taskLogPath(where, 256), "/data/gitea/actions_log/ozrick/tovan/00/256.log.zst");
}

TEST(RunIsOnBranch, ShortRefAndTheEventsFullRef) {
  WorkflowRun run;
  run.prettyRef = "feat/x";
  EXPECT_TRUE(runIsOnBranch(run, "feat/x"));
  EXPECT_FALSE(runIsOnBranch(run, "feat"));
  run.eventPayload = R"({"ref":"refs/heads/feat/x","after":"abc"})";
  EXPECT_TRUE(runIsOnBranch(run, "feat/x"));
  // The short ref still says feat/x, but the payload's full ref names a tag, and that decides.
  run.eventPayload = R"({"ref":"refs/tags/feat/x"})";
  EXPECT_FALSE(runIsOnBranch(run, "feat/x"));
  run.prettyRef = "#42";
  run.eventPayload = R"({"action":"opened","number":42})";
  EXPECT_FALSE(runIsOnBranch(run, "main"));
}

}  // namespace
}  // namespace tovan::forgejo
