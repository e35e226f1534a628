// Saving and restoring slots and queue through the state file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/file.h"
#include "core/quote.h"
#include "dispatcher/state_file.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

// Drives a dispatcher against a real state file in a temporary directory. The tests work in two
// directions: some let a dispatcher save and decode what it wrote, others plant a file, construct
// a dispatcher over it and call load() before looking at slots, queue and log. The fixture's
// stateFile is just a path, so nothing exists there until a test or a save creates it. Requests
// that must stay in the queue are sent to slots that are down, which keeps the queue countable.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// On failure the result is a marker carrying the error text instead of an exception, so a failed
// comparison or decode shows the reason in the test output.
std::string readText(const std::string& path) {
  auto bytes = readFile(path);
  return bytes ? *bytes : std::string("<missing: ") + bytes.error().message() + ">";
}

// The fixture is built anew for each test, so no state file, kept-aside copy or log line carries
// over from one test to the next.
class PersistenceTest : public ::testing::Test {
 protected:
  tovan::testing::TempDir dir;
  // Has to be declared after dir: members are initialised in declaration order and this one asks
  // dir for the path.
  std::string stateFile = dir.file("state.json");
  StandInForgejo forge;
  LogCapture log;
};

TEST_F(PersistenceTest, SavesTheCommittedStateAfterEveryChangeWithoutTokens) {
  StandInSlot one("slot-1");
  // Both tokens contain the word "secret", so the single search of the saved text further down
  // covers them together.
  auto d = NewDispatcher(configFor({one.config("slot-one-secret"), downSlot("slot-2", "slot-two-secret")}, forge,
                                   stateFile));
  forge.acceptComments("o/r", {42, 43});
  d->dispatchIssue("fix it", commentEvent(42, "/claude fix it"));
  d->dispatchIssue("later", commentEvent(43, "/claude later"));  // slot-2 down: queued

  // Nothing here asks for a save: by the time dispatchIssue returns, the file must already hold
  // its change.
  auto saved = decodeState(readText(stateFile));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->slots.at("slot-1").status, "busy");
  EXPECT_EQ(saved->slots.at("slot-1").assignedIssue, 42);
  // Compares the decoded time with the one in memory, which fails if the encoding drops a part of
  // the time that the comparison counts.
  EXPECT_EQ(saved->slots.at("slot-1").assignedAt, slotOf(*d, "slot-1").assignedAt);
  EXPECT_EQ(saved->slots.at("slot-2").status, "free");
  ASSERT_EQ(saved->queue.size(), 1u);
  EXPECT_EQ(saved->queue[0]->intent, "later");

  const std::string text = readText(stateFile);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The document ends without a newline. back() needs a non-empty text, which the successful
  // decode above has established.
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0);
  // Comment text and issue titles: the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A default-constructed directory_iterator is the end of the range, so this counts directory
  // entries. One means the state file alone, with no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
}

TEST_F(PersistenceTest, EmptyPathReadsAndWritesNothing) {
  // A relative ".tmp" would land in the working directory; run there.
  auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it must be put back before the test
  // ends and the temporary directory is removed.
  std::filesystem::current_path(dir.path());
  {
    // The inner scope destroys the dispatcher while the temporary directory is still current, so a
    // file written as late as its destruction would be caught by the emptiness check.
    auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, ""));
    d->load();
    d->dispatchIssue("x", commentEvent(1, "/claude x", ""));
    EXPECT_EQ(queueOf(*d).size(), 1u);
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Covers one outcome per slot: slot-1 answers with its own name and stays busy, slot-2 does not
// answer, slot-3 answers with another name, slot-4 was free, and slot-9 is in the file but not
// configured.
TEST_F(PersistenceTest, RestoresBusySlotsOnlyWhenTheirListenerConfirmsTheName) {
  StandInSlot confirms("slot-1");
  StandInSlot impostor("slot-3");
  // A 200 status with the wrong name: a check that looked at the status alone would restore slot-3
  // as busy.
  impostor.answerHealth(200, R"({"slot":"slot-7"})");
  // writeText sets no mode, so the file gets whatever the process umask leaves. load refuses a
  // file that group or others may write, so the umask has to mask those bits for this test to
  // reach the restore.
  writeText(stateFile, R"({
  "slots": {
    "slot-1": {"status": "busy", "assigned_issue": 42, "assigned_repo": "o/r",
               "assigned_at": "2024-05-01T10:00:00.5+02:00"},
    "slot-2": {"status": "busy", "assigned_issue": 8, "assigned_repo": "o/r",
               "assigned_at": "2024-05-01T10:00:00Z", "opened_pr": 15},
    "slot-3": {"status": "busy", "assigned_issue": 9, "assigned_repo": "o/r",
               "assigned_at": "2024-05-01T10:00:00Z"},
    "slot-4": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 21},
    "slot-9": {"status": "busy", "assigned_issue": 1, "assigned_repo": "o/r",
               "assigned_at": "2024-05-01T10:00:00Z"}
  },
  "queue": null
})");
  auto d = NewDispatcher(configFor(
      {confirms.config(), downSlot("slot-2"), impostor.config(), downSlot("slot-4")}, forge, stateFile));
  // Taken before load so that the last check can show the file unchanged, although two slots were
  // marked free in memory meanwhile.
  const std::string before = readText(stateFile);
  d->load();

  SlotState s1 = slotOf(*d, "slot-1");
  EXPECT_EQ(s1.status, "busy");
  EXPECT_EQ(s1.assignedIssue, 42);
  EXPECT_EQ(s1.assignedRepo, "o/r");
  // The half second and the +02:00 offset come back as written, so the time is neither rounded nor
  // converted to UTC on the way in.
  EXPECT_EQ(s1.assignedAt.rfc3339Nano(), "2024-05-01T10:00:00.5+02:00");
  EXPECT_TRUE(log.has("dispatcher: load: restored slot slot-1 busy (issue=42 repo=o/r)"));

  SlotState s2 = slotOf(*d, "slot-2");
  EXPECT_EQ(s2.status, "free");
  // Marking the slot free also drops its issue number, 8 in the file.
  EXPECT_EQ(s2.assignedIssue, 0);
  EXPECT_EQ(s2.openedPR, 15);  // restored whatever the status
  EXPECT_TRUE(log.has("dispatcher: load: slot slot-2 was busy (issue=8) but healthz failed (healthz unreachable: "));
  EXPECT_TRUE(log.has(") — marking free"));

  EXPECT_EQ(slotOf(*d, "slot-3").status, "free");
  EXPECT_TRUE(log.has("dispatcher: load: slot slot-3 was busy (issue=9) but healthz failed (identity mismatch: "
                      "expected \"slot-3\", got \"slot-7\") — marking free"));

  SlotState s4 = slotOf(*d, "slot-4");
  EXPECT_EQ(s4.status, "free");
  EXPECT_EQ(s4.openedPR, 21);

  EXPECT_EQ(log.count("dispatcher: load: ignoring state for unknown slot \"slot-9\""), 1);
  EXPECT_EQ(readText(stateFile), before);  // load never writes
}

TEST_F(PersistenceTest, RestoresTheQueueInOrder) {
  DispatcherState saved;
  // The slot is saved as busy but is down at load, so it can neither confirm issue 5 nor take one
  // of the restored requests. All three stay in the queue to be compared.
  saved.slots["slot-1"] = PersistedSlot{"busy", 5, "o/r", Time::fromUnix(1700000000, 0, 0), 0};
  // Issue and intent are numbered together: i = 3 gives issue 103 with intent "q3", which must
  // come back as queue[2].
  for (int i = 1; i <= 3; ++i) {
    saved.queue.push_back(std::make_shared<const QueuedWork>(
        QueuedWork{commentEvent(100 + i, "/claude q" + std::to_string(i)), "q" + std::to_string(i)}));
  }
  writeText(stateFile, encodeState(saved));
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, stateFile));
  d->load();
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].intent, "q1");
  EXPECT_EQ(queue[1].intent, "q2");
  EXPECT_EQ(queue[2].intent, "q3");
  EXPECT_EQ(queue[2].evt.issue, 103);
  EXPECT_TRUE(log.has("dispatcher: load: restored 3 queued items"));
}

// A missing file is what a first start finds, so load treats it as nothing to restore, not as a
// failure, and does not create the file either.
TEST_F(PersistenceTest, MissingFileRestoresNothingAndLogsNothing) {
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, stateFile));
  d->load();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(slotOf(*d, "slot-1").status, "free");
  EXPECT_FALSE(std::filesystem::exists(stateFile));
}

// A document that cannot be parsed is set aside before a later save can overwrite it, so the old
// content remains available to the operator.
TEST_F(PersistenceTest, UnreadableFileIsLoggedAndKeptAsideBeforeTheNextSave) {
  const std::string garbage = "{\"slots\": {\"slot-1\": {\"status\": \"busy\"";  // cut short
  writeText(stateFile, garbage);
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, stateFile));
  d->load();
  EXPECT_TRUE(log.has("dispatcher: load: unmarshal failed: "));
  EXPECT_EQ(slotOf(*d, "slot-1").status, "free");

  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 is a prefix test. The part of the name after "unreadable-" is left
    // open, and the log line below must name the very path found here.
    if (entry.path().filename().string().rfind("state.json.unreadable-", 0) == 0) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readText(kept[0].string()), garbage);
  EXPECT_TRUE(log.has("dispatcher: load: kept the unreadable state file as " + kept[0].string()));

  d->dispatchIssue("x", commentEvent(1, "/claude x"));  // a change saves a fresh document
  EXPECT_TRUE(decodeState(readText(stateFile)));
  // The fresh save went to the state file, and the copy set aside still holds the original bytes.
  EXPECT_EQ(readText(kept[0].string()), garbage);
}

// Failing to read the file is reported differently from failing to parse it: "read failed" here,
// "unmarshal failed" for the truncated document.
TEST_F(PersistenceTest, ReadFailureIsLogged) {
  std::filesystem::create_directory(stateFile);  // a directory cannot be read as a file
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, stateFile));
  d->load();
  EXPECT_TRUE(log.has("dispatcher: load: read failed: ")) << log.all();
}

TEST_F(PersistenceTest, SaveIntoAMissingDirectoryLogsAndKeepsWorkingFromMemory) {
  const std::string missing = dir.file("no-such-dir") + "/state.json";
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, missing));
  d->dispatchIssue("x", commentEvent(1, "/claude x"));
  d->dispatchIssue("y", commentEvent(2, "/claude y"));
  int failures = 0;
  for (const auto& line : log.lines()) {
    // Adds 1 for a line holding both the temporary path and the system's reason. The temporary
    // file lies beside the state file, so a missing directory already shows when it is opened. Two
    // dispatches mean two saves and a count of 2.
    failures += line.find("dispatcher: save: write failed: open " + missing + ".tmp-") != std::string::npos &&
                line.find(": no such file or directory") != std::string::npos;
  }
  EXPECT_EQ(failures, 2) << log.all();
  EXPECT_EQ(queueOf(*d).size(), 2u);
}

TEST_F(PersistenceTest, RenameFailureIsLoggedAndLeavesThePreviousFile) {
  // A directory in place of the state file: the temporary file is written,
  // the rename over a non-empty directory fails.
  std::filesystem::create_directories(stateFile + "/occupied");
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge, stateFile));
  // load is not called here, so the save is the first to meet the directory standing at the path.
  d->dispatchIssue("x", commentEvent(1, "/claude x"));
  EXPECT_TRUE(log.has("dispatcher: save: rename failed: rename " + stateFile + ".tmp-")) << log.all();
  // The rename message names source and target. The line above matched the temporary source, and
  // this matches the target followed by the reason.
  EXPECT_TRUE(log.has(" " + stateFile + ": ")) << log.all();
  EXPECT_TRUE(std::filesystem::is_directory(stateFile));
  // The one entry left is the directory itself, so the temporary file is removed after the failed
  // rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporary file left";
}

// A state file that someone else could have planted or redirected is not
// restored, and the dispatcher does not replace it either; it says so once.
TEST_F(PersistenceTest, DistrustedStateFileIsNeitherRestoredNorReplaced) {
  StandInSlot one("slot-1");
  // A well-formed document that would visibly change the dispatcher: slot-1 busy on issue 7 with
  // pull request 15, and one queued request. A free slot, openedPR 0 and an empty queue therefore
  // prove that nothing was taken from it.
  const std::string planted = R"({"slots":{"slot-1":{"status":"busy","assigned_issue":7,"assigned_repo":"o/r",)"
                              R"("assigned_at":"2024-01-02T03:04:05Z","opened_pr":15}},"queue":[{"evt":)"
                              R"({"event":"issue_comment","repo":"o/r","issue":9},"intent":"planted work"}]})";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string reason;  // in the log
    std::string remedy;  // in the error
  } cases[] = {
      {"symbolic link",
       [&](const std::string& path) {
         // The target has mode 0600 and the right owner, so the link itself is the sole ground for
         // refusal.
         writeText(dir.file("elsewhere.json"), planted);
         ::chmod(dir.file("elsewhere.json").c_str(), 0600);
         std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
       },
       "is a symbolic link", "remove the link (rm "},
      {"group-writable",
       [&](const std::string& path) {
         // The mode is set by chmod afterwards because the mode at creation depends on the umask.
         // In 0664 the group's write bit is the one that counts.
         writeText(path, planted);
         ::chmod(path.c_str(), 0664);
       },
       "is writable by group or others (mode 0664)", "(chmod go-w "},
      {"world-writable",
       [&](const std::string& path) {
         writeText(path, planted);
         ::chmod(path.c_str(), 0606);
       },
       "is writable by group or others (mode 0606)", "(chmod go-w "},
      {"another owner",
       [&](const std::string& path) {
         writeText(path, planted);
         ::chmod(path.c_str(), 0644);
         // A gid of -1 leaves the group as it is, so with mode 0644 the owner is the only thing
         // wrong with the file.
         ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0) << "needs root";
       },
       "is owned by uid " + std::to_string(::geteuid() + 4242) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ")",
       "give it to this user (chown) or remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;  // only root can give a file away
    log.clear();
    one.server.clear();
    // Removing a symbolic link deletes the link and not its target, which is why elsewhere.json
    // needs a removal of its own.
    std::filesystem::remove(stateFile);
    std::filesystem::remove(dir.file("elsewhere.json"));
    c.plant(stateFile);
    const std::string before = readText(stateFile);

    auto d = NewDispatcher(configFor({one.config()}, forge, stateFile));
    // `dispatcher run` ends on this error rather than serve without a state file.
    Error refused = d->load();
    ASSERT_TRUE(refused);
    // The message must start with the path and the reason followed by "; ", while the remedy is
    // looked for anywhere in it.
    EXPECT_EQ(refused.message().rfind("refusing the state file: " + stateFile + " " + c.reason + "; ", 0), 0u)
        << refused.message();
    EXPECT_NE(refused.message().find(c.remedy), std::string::npos) << refused.message();
    EXPECT_EQ(log.count("dispatcher: load: refusing the state file: " + stateFile + " " + c.reason), 1) << log.all();
    EXPECT_EQ(slotOf(*d, "slot-1").status, "free");
    EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 0);
    EXPECT_TRUE(queueOf(*d).empty());
    // The refusal comes before the slots are probed: the listener was not asked for its health at
    // all.
    EXPECT_TRUE(one.healthChecks().empty());

    forge.acceptComments("o/r", {1, 2});
    // Taking a request and then freeing the slot changes the state at least twice, yet the log may
    // say just once that the file is not replaced.
    d->dispatchIssue("x", commentEvent(1, "/claude x"));
    ServerResponse freed;
    d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), freed);
    EXPECT_EQ(freed.status, 200);
    EXPECT_EQ(log.count("dispatcher: save: not replacing the state file"), 1) << log.all();
    // Reading follows a symbolic link, so in that case this shows the target untouched, and the
    // check below shows that the link is still a link.
    EXPECT_EQ(readText(stateFile), before);
    if (std::string(c.name) == "symbolic link") {
      EXPECT_TRUE(std::filesystem::is_symlink(stateFile));
    }
    EXPECT_EQ(slotOf(*d, "slot-1").status, "free");  // the dispatcher goes on from memory
    // Background work has to finish first, or the scan for ".tmp" names could run while a file was
    // still being written.
    d->waitForBackgroundTasks();
    size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      leftovers += entry.path().filename().string().find(".tmp") != std::string::npos;
    }
    EXPECT_EQ(leftovers, 0u);
  }

  // The dispatcher's own file (0644 or narrower, its owner) loads as before.
  std::filesystem::remove(stateFile);
  writeText(stateFile, planted);
  ::chmod(stateFile.c_str(), 0644);
  log.clear();
  // The same document, now with an accepted mode and owner, yields pull request 15 and one queued
  // request. The refusals above were thus due to the file and not to its content.
  auto d = NewDispatcher(configFor({one.config()}, forge, stateFile));
  EXPECT_FALSE(d->load());
  EXPECT_FALSE(log.has("refusing")) << log.all();
  EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 15);
  EXPECT_EQ(queueOf(*d).size(), 1u);
}

}  // namespace
}  // namespace tovan::dispatcher::test
