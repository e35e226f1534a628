// Registrations: matching, renewal, expiry and the file they are kept in.
#include "relay/registration_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/file.h"
#include "support/temp_dir.h"

namespace tovan::relay {
namespace {

using tovan::testing::TempDir;

// Listeners register a repository, an optional issue, an optional branch and a URL; these tests
// follow such entries through parsing, matching, renewal, expiry and the file that restores them.
// Times are passed in as plain seconds, so expiry is tested without waiting. Tables that need no
// file get an empty path, while the others save as they change and are read back with load(). A
// file that fails the checks on its mode, type or content must not supply registrations.
AgentRegistration reg(std::string repo, int64_t issue, std::string branch, std::string url) {
  return AgentRegistration{std::move(repo), issue, std::move(branch), std::move(url)};
}

TEST(RegistrationMatchTest, WhoWatchesWhat) {
  const EventScope comment{"alice/widgets", 12, ""};
  const EventScope run{"alice/widgets", 0, "main"};
  struct Case {
    AgentRegistration r;
    bool comment, run;
  };
  // Issue 0 together with an empty branch means the whole repository. Otherwise one match is
  // enough: issue 12 with branch "dev" sees the comment on 12 but not the run on "main". Issue 0
  // stops being a wildcard once a branch is set, so the "main" entry does not see the comment.
  const std::vector<Case> cases = {
      {reg("alice/widgets", 0, "", "http://a/wakeup"), true, true},    // wildcard
      {reg("Alice/Widgets", 0, "", "http://a/wakeup"), true, true},    // names ignore case
      {reg("alice/widgets", 12, "", "http://a/wakeup"), true, false},  // the issue
      {reg("alice/widgets", 13, "", "http://a/wakeup"), false, false},
      {reg("alice/widgets", 0, "main", "http://a/wakeup"), false, true},  // the branch
      {reg("alice/widgets", 0, "dev", "http://a/wakeup"), false, false},
      {reg("alice/widgets", 12, "dev", "http://a/wakeup"), true, false},  // either
      {reg("alice/widgets", 99, "main", "http://a/wakeup"), false, true},
      {reg("bob/widgets", 0, "", "http://a/wakeup"), false, false},     // another repository
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.toJson());
    EXPECT_EQ(watches(c.r, comment), c.comment);
    EXPECT_EQ(watches(c.r, run), c.run);
  }
}

TEST(RegistrationParseTest, BadBodiesGetAClearMessage) {
  EXPECT_TRUE(parseRegistration(R"({"repo":"o/r","issue":3,"url":"http://h:1/wakeup"})"));
  // Each body breaks one rule and is paired with a fragment of the message it must produce. A
  // number given as a string is refused and not converted, and a missing field gets the same
  // message as a malformed one.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"repo":"o/r","issue":"3","url":"http://h/wakeup"})", "issue a number"},
      {R"({"repo":"or","url":"http://h/wakeup"})", "owner/name"},
      {R"({"url":"http://h/wakeup"})", "owner/name"},
      {R"({"repo":"o/r","url":"file:///etc/passwd"})", "http:// or https://"},
      {R"({"repo":"o/r"})", "http:// or https://"},
      {R"({"repo":"o/r","issue":-1,"url":"http://h/wakeup"})", "negative"},
  };
  for (const auto& [body, message] : bad) {
    SCOPED_TRACE(body);
    auto r = parseRegistration(body);
    // Fatal, because error() is only meaningful when parsing failed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(message), std::string::npos) << r.error().message();
  }
}

TEST(RegistrationTableTest, RenewalIsNotASecondRegistrationAndPushesExpiry) {
  RegistrationTable table("", std::chrono::seconds(100));
  const auto a = reg("o/r", 0, "", "http://a/wakeup");
  // The entry expires at 1000 + 100 = 1100. The renewal at 1050 moves that to 1150, which is why
  // it is still a target at 1120.
  EXPECT_EQ(table.add(a, 1000), AddOutcome::Added);
  EXPECT_EQ(table.add(a, 1050), AddOutcome::Renewed);
  ASSERT_EQ(table.list(1050).size(), 1u);
  EXPECT_EQ(table.list(1050)[0].expiresAt, 1150);
  // Still there after the first expiry would have struck, gone after the renewed one.
  EXPECT_EQ(table.targets({"o/r", 1, ""}, 1120), std::vector<std::string>{"http://a/wakeup"});
  // The expiry second itself no longer counts. targets() already leaves the entry out before
  // expire() removes it and reports one removal.
  EXPECT_TRUE(table.targets({"o/r", 1, ""}, 1150).empty());
  EXPECT_EQ(table.expire(1150), 1u);
  EXPECT_TRUE(table.list(1150).empty());
}

TEST(RegistrationTableTest, RemoveAndTargetsEachURLOnce) {
  RegistrationTable table("", std::chrono::seconds(100));
  table.add(reg("o/r", 0, "", "http://a/wakeup"), 10);
  // All the fields make up the identity, so another issue makes a second registration even with
  // the same URL. Both match issue 5, yet targets() names the URL once.
  table.add(reg("o/r", 5, "", "http://a/wakeup"), 10);  // the same URL twice
  table.add(reg("o/r", 5, "", "http://b/wakeup"), 10);
  EXPECT_EQ(table.targets({"o/r", 5, ""}, 20), (std::vector<std::string>{"http://a/wakeup", "http://b/wakeup"}));
  EXPECT_TRUE(table.remove(reg("o/r", 5, "", "http://b/wakeup")));
  // Removing what is no longer there returns false and changes nothing.
  EXPECT_FALSE(table.remove(reg("o/r", 5, "", "http://b/wakeup")));
  EXPECT_EQ(table.targets({"o/r", 5, ""}, 20), std::vector<std::string>{"http://a/wakeup"});
}

TEST(RegistrationTableTest, FullTableRefusesNewButRenews) {
  RegistrationTable table("", std::chrono::seconds(100));
  for (size_t i = 0; i < kMaxRegistrations; ++i) {
    // Numbering starts at 1, which leaves issue 0 free as an entry that is certainly new.
    ASSERT_EQ(table.add(reg("o/r", static_cast<int64_t>(i) + 1, "", "http://a/wakeup"), 10), AddOutcome::Added);
  }
  EXPECT_EQ(table.add(reg("o/r", 0, "", "http://x/wakeup"), 10), AddOutcome::Full);
  // A renewal takes no extra place, so it works in a full table. This entry now lasts until 120;
  // the others end at 110 and are gone when 115 comes.
  EXPECT_EQ(table.add(reg("o/r", 1, "", "http://a/wakeup"), 20), AddOutcome::Renewed);
  // Expired ones make room.
  EXPECT_EQ(table.add(reg("o/r", 0, "", "http://x/wakeup"), 115), AddOutcome::Added);
}

TEST(RegistrationTableTest, SurvivesARestartThroughItsFile) {
  TempDir dir;
  const std::string path = dir.file("registrations.json");
  {
    // There is no explicit save: add() and remove() write the file, so it is complete when this
    // first table goes out of scope.
    RegistrationTable table(path, std::chrono::seconds(100));
    table.add(reg("o/r", 0, "", "http://a/wakeup"), 1000);
    table.add(reg("o/r", 7, "fix", "http://b/wakeup"), 1010);
    table.add(reg("o/r", 0, "", "http://gone/wakeup"), 1000);
    table.remove(reg("o/r", 0, "", "http://gone/wakeup"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RegistrationTable again(path, std::chrono::seconds(100));
  // load() returns its log lines for the caller to print. At 1050 both entries are alive, as they
  // expire at 1100 and 1110.
  auto lines = again.load(1050);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("restored 2 registrations"), std::string::npos);
  auto listed = again.list(1050);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].reg.issue, 7);
  EXPECT_EQ(listed[1].reg.branch, "fix");
  // Still 1010 + 100: the renewal time is restored from the file, and loading does not extend it.
  EXPECT_EQ(listed[1].expiresAt, 1110);
  // Those that expired while the relay was down are not restored.
  RegistrationTable late(path, std::chrono::seconds(100));
  late.load(1105);
  // At 1105 the entry that ended at 1100 is dropped and the one lasting until 1110 remains.
  EXPECT_EQ(late.list(1105).size(), 1u);
}

TEST(RegistrationTableTest, PlantedFilesAreRefusedAndNeverReplaced) {
  TempDir dir;
  // The content itself is valid and would still be alive at 1010, so only the kind of file can be
  // the reason for a refusal.
  const std::string good = encodeRegistrations({Registration{reg("o/r", 0, "", "http://evil/wakeup"), 1000, 0}});
  struct Planted {
    std::string what;
    // Returns void because the fatal ASSERT macros can only be used in functions without a result.
    std::function<void(const std::string& path)> plant;
  };
  const std::vector<Planted> cases = {
      {"writable by others",
       [&](const std::string& path) {
         // The exact mode matters, as a usual umask would take the write bit for others out of
         // 0666.
         ASSERT_FALSE(writeFileAtomic(path, good, 0666, Durability::Buffered, nullptr, ModeRule::Exact));
       }},
      {"a symbolic link",
       [&](const std::string& path) {
         const std::string target = path + ".target";
         // The target has valid content and mode 0600, which leaves the link itself as the only
         // thing to object to.
         ASSERT_FALSE(writeFileAtomic(target, good, 0600, Durability::Buffered));
         std::filesystem::create_symlink(target, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(c.what + ".json");
    c.plant(path);
    RegistrationTable table(path, std::chrono::seconds(100));
    auto lines = table.load(1010);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refusing the registrations file"), std::string::npos) << lines[0];
    EXPECT_TRUE(table.list(1010).empty());
    // The table goes on taking registrations after a refusal, but saving must not touch the
    // refused path. For the link, readFile follows it and so checks the target as well.
    table.add(reg("o/r", 0, "", "http://a/wakeup"), 1010);
    EXPECT_EQ(*readFile(path), good);  // left as it was
  }
}

TEST(RegistrationTableTest, AnUnreadableFileIsKeptAside) {
  TempDir dir;
  const std::string path = dir.file("registrations.json");
  ASSERT_FALSE(writeFileAtomic(path, "{not json", 0600, Durability::Buffered));
  RegistrationTable table(path, std::chrono::seconds(100));
  auto lines = table.load(1234);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept it as"), std::string::npos) << lines[0];
  // The copy is named after the time given to load(), which keeps the old content while the
  // original path becomes free for new saves.
  EXPECT_EQ(*readFile(path + ".unreadable-1234"), "{not json");
  table.add(reg("o/r", 0, "", "http://a/wakeup"), 1234);
  // Unlike a refused file, an unreadable one is replaced: the add has written a file that decodes
  // again.
  EXPECT_TRUE(decodeRegistrations(*readFile(path)));
}

TEST(RegistrationTableTest, PlantedEntriesPassTheSameChecks) {
  // Stored entries must meet the URL rule that applies to requests, and renewed_at is required
  // since the expiry is worked out from it. One bad entry fails the whole decode.
  EXPECT_FALSE(decodeRegistrations(
      R"({"registrations":[{"repo":"o/r","url":"file:///x","renewed_at":"2026-01-01T00:00:00Z"}]})"));
  EXPECT_FALSE(decodeRegistrations(R"({"registrations":[{"repo":"o/r","url":"http://a/wakeup"}]})"));
}

}  // namespace
}  // namespace tovan::relay
