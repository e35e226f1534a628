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

// Checks which events a registration watches, how request bodies and the saved file are decoded,
// and how the table takes a registration through adding, renewal, departure, return and expiry. A
// live registration lasts one lifetime from its latest add. Departing the last live one of a URL
// keeps it matching for the grace, until an add for that URL takes it up or expire() hands it out.
// The current time is an argument, so the tests move the clock themselves, and a restart is played
// by loading a second table from the same file.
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
  // Issue 0 with no branch watches the whole repository. Once either is set, a match on either is
  // enough: issue 12 with branch dev gets the comment on 12 but not the run on main. An unset half
  // matches nothing by itself, so the dev registration does not get the run merely because both
  // have issue 0.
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
  // Only a fragment of each message is compared. A missing field gets the same message as a bad
  // one: no repo reads like "or", and no url reads like a file: URL.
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
    // This has to be an ASSERT, because error() on the next line is only there to read when
    // parsing failed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(message), std::string::npos) << r.error().message();
  }
}

TEST(RegistrationTableTest, RenewalIsNotASecondRegistrationAndPushesExpiry) {
  RegistrationTable table("", std::chrono::seconds(100));
  const auto a = reg("o/r", 0, "", "http://a/wakeup");
  EXPECT_EQ(table.add(a, 1000), AddOutcome::Added);
  EXPECT_EQ(table.add(a, 1050), AddOutcome::Renewed);
  ASSERT_EQ(table.list(1050).size(), 1u);
  // The lifetime counts from the renewal, 1050 + 100, and no longer from the first add, which
  // would have given 1100.
  EXPECT_EQ(table.list(1050)[0].expiresAt, 1150);
  // Still there after the first expiry would have struck, gone after the renewed one.
  EXPECT_EQ(table.targets({"o/r", 1, ""}, 1120), std::vector<std::string>{"http://a/wakeup"});
  // The expiry second itself is already too late. targets() leaves the registration out at 1150
  // although it is still in the table, as the next line shows by expiring it; matching does not
  // depend on a sweep having run first.
  EXPECT_TRUE(table.targets({"o/r", 1, ""}, 1150).empty());
  EXPECT_EQ(table.expire(1150).size(), 1u);
  EXPECT_TRUE(table.list(1150).empty());
}

TEST(RegistrationTableTest, TargetsEachURLOnce) {
  RegistrationTable table("", std::chrono::seconds(100));
  table.add(reg("o/r", 0, "", "http://a/wakeup"), 10);
  table.add(reg("o/r", 5, "", "http://a/wakeup"), 10);  // the same URL twice
  table.add(reg("o/r", 5, "", "http://b/wakeup"), 10);
  EXPECT_EQ(table.targets({"o/r", 5, ""}, 20), (std::vector<std::string>{"http://a/wakeup", "http://b/wakeup"}));
}

TEST(RegistrationTableTest, ADeregistrationDepartsUntilTheSameURLRegistersAgainOrTheGraceEnds) {
  RegistrationTable table("", std::chrono::seconds(1000), std::chrono::seconds(50));
  const auto b = reg("o/r", 5, "", "http://b/wakeup");
  table.add(reg("o/r", 0, "", "http://a/wakeup"), 10);
  table.add(b, 10);
  EXPECT_EQ(table.depart(b, 20), DepartOutcome::Departed);
  EXPECT_EQ(table.depart(b, 21), DepartOutcome::NotRegistered);  // a second DELETE
  // Still matched, so that its events are kept for it; departed until 20 + 50.
  EXPECT_EQ(table.targets({"o/r", 5, ""}, 30), (std::vector<std::string>{"http://a/wakeup", "http://b/wakeup"}));
  auto listed = table.list(30);
  ASSERT_EQ(listed.size(), 2u);
  // Departing replaces the expiry: the 10 + 1000 of the live registration gives way to 20 + 50.
  EXPECT_EQ(listed[1].departedAt, 20);
  EXPECT_EQ(listed[1].expiresAt, 70);

  // The same registration again: taken up, live with a full lifetime.
  EXPECT_EQ(table.add(b, 40), AddOutcome::Returned);
  // Returned is reported once, by the add that ends the departure. From then on it is an ordinary
  // renewal, and this one sets the expiry to 41 + 1000.
  EXPECT_EQ(table.add(b, 41), AddOutcome::Renewed);
  listed = table.list(41);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[1].departed());
  EXPECT_EQ(listed[1].expiresAt, 1041);

  // Back with another issue: the new registration replaces the departed one.
  EXPECT_EQ(table.depart(b, 50), DepartOutcome::Departed);
  const auto narrower = reg("o/r", 6, "", "http://b/wakeup");
  EXPECT_EQ(table.add(narrower, 60), AddOutcome::Returned);
  EXPECT_EQ(table.targets({"o/r", 5, ""}, 61), std::vector<std::string>{"http://a/wakeup"});
  EXPECT_EQ(table.targets({"o/r", 6, ""}, 61), (std::vector<std::string>{"http://a/wakeup", "http://b/wakeup"}));

  // Not back within the grace: expired, and said to be a departed one.
  EXPECT_EQ(table.depart(narrower, 70), DepartOutcome::Departed);
  // Departed at 70 with a grace of 50 s, so 119 is the last second it is kept.
  EXPECT_TRUE(table.expire(119).empty());
  auto gone = table.expire(120);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].departed());
  // The entry handed out is the narrower one, as the registration for issue 5 was replaced when
  // the URL came back.
  EXPECT_EQ(gone[0].reg.issue, 6);
  EXPECT_EQ(table.targets({"o/r", 6, ""}, 121), std::vector<std::string>{"http://a/wakeup"});
}

TEST(RegistrationTableTest, ADeregistrationOfOneOfAURLsRegistrationsEndsItAtOnce) {
  // The receiver is up (its other registration is live): it only narrows
  // what it watches, and must get no more of the one it dropped.
  RegistrationTable table("", std::chrono::seconds(100));
  table.add(reg("o/r", 7, "", "http://c/wakeup"), 10);
  table.add(reg("o/r", 8, "", "http://c/wakeup"), 10);
  EXPECT_EQ(table.depart(reg("o/r", 7, "", "http://c/wakeup"), 20), DepartOutcome::Removed);
  EXPECT_TRUE(table.targets({"o/r", 7, ""}, 21).empty());
  // Issue 8 is now the URL's last live registration, so the same call departs it instead of
  // removing it, and it goes on matching.
  EXPECT_EQ(table.depart(reg("o/r", 8, "", "http://c/wakeup"), 22), DepartOutcome::Departed);
  EXPECT_EQ(table.targets({"o/r", 8, ""}, 23), std::vector<std::string>{"http://c/wakeup"});
}

TEST(RegistrationTableTest, FullTableRefusesNewButRenews) {
  RegistrationTable table("", std::chrono::seconds(100));
  for (size_t i = 0; i < kMaxRegistrations; ++i) {
    // Adding 1 keeps the issues distinct and clear of 0, which would be the wildcard. They all
    // share one URL, so the limit counts registrations and not receivers.
    ASSERT_EQ(table.add(reg("o/r", static_cast<int64_t>(i) + 1, "", "http://a/wakeup"), 10), AddOutcome::Added);
  }
  EXPECT_EQ(table.add(reg("o/r", 0, "", "http://x/wakeup"), 10), AddOutcome::Full);
  // A renewal needs no new place, so it works in a full table. It also moves issue 1 to 120, past
  // the time of the next add.
  EXPECT_EQ(table.add(reg("o/r", 1, "", "http://a/wakeup"), 20), AddOutcome::Renewed);
  // Expired ones make room.
  EXPECT_EQ(table.add(reg("o/r", 0, "", "http://x/wakeup"), 115), AddOutcome::Added);
}

TEST(RegistrationTableTest, SurvivesARestartThroughItsFile) {
  TempDir dir;
  const std::string path = dir.file("registrations.json");
  {
    RegistrationTable table(path, std::chrono::seconds(100));
    table.add(reg("o/r", 0, "", "http://a/wakeup"), 1000);
    table.add(reg("o/r", 7, "fix", "http://b/wakeup"), 1010);
    table.add(reg("o/r", 0, "", "http://gone/wakeup"), 1000);
    EXPECT_EQ(table.depart(reg("o/r", 0, "", "http://gone/wakeup"), 1020), DepartOutcome::Departed);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file. The loading side cares about this too: a file that
  // others can write is refused.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Expiry is worked out from the times in the file with the settings of the table that loads it:
  // 1010 + 100 = 1110 for the live one and 1020 + 60 = 1080 for the departed one.
  RegistrationTable again(path, std::chrono::seconds(100), std::chrono::seconds(60));
  auto lines = again.load(1050);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("restored 3 registrations"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("1 of them departed"), std::string::npos) << lines[0];
  auto listed = again.list(1050);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].reg.issue, 7);
  EXPECT_EQ(listed[1].reg.branch, "fix");
  EXPECT_EQ(listed[1].expiresAt, 1110);
  EXPECT_FALSE(listed[1].departed());
  EXPECT_EQ(listed[2].departedAt, 1020);  // still departed, its grace counted from then
  EXPECT_EQ(listed[2].expiresAt, 1080);
  // Live ones that expired while the relay was down are not restored; a
  // departed one past its grace is, to be expired (and its events dropped)
  // by the first sweep rather than sent.
  RegistrationTable late(path, std::chrono::seconds(100), std::chrono::seconds(60));
  late.load(1105);
  // At 1105 the first registration is over (1100) and the second still lives (1110). The departed
  // one ended at 1080, so list() does not show it, but it was loaded, which is why expire() can
  // hand it out next.
  EXPECT_EQ(late.list(1105).size(), 1u);
  auto swept = late.expire(1105);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].reg.url, "http://gone/wakeup");
  EXPECT_TRUE(swept[0].departed());
}

TEST(RegistrationTableTest, FilesOfOlderRelaysReadAsLiveRegistrations) {
  auto older = decodeRegistrations(
      R"({"registrations":[{"repo":"o/r","url":"http://a/wakeup","renewed_at":"2026-01-01T00:00:00Z"}]})");
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_FALSE((*older)[0].departed());
  // A departed_at that is present but is not a time fails the decoding. Taking it as absent would
  // turn a departed registration back into a live one.
  EXPECT_FALSE(decodeRegistrations(R"({"registrations":[{"repo":"o/r","url":"http://a/wakeup",)"
                                   R"("renewed_at":"2026-01-01T00:00:00Z","departed_at":"yesterday"}]})"));
}

TEST(RegistrationTableTest, PlantedFilesAreRefusedAndNeverReplaced) {
  TempDir dir;
  // The content is valid and would still be live at 1010, so only the way the file was planted can
  // be the reason for refusing it.
  const std::string good = encodeRegistrations({Registration{reg("o/r", 0, "", "http://evil/wakeup"), 1000, 0}});
  struct Planted {
    std::string what;
    std::function<void(const std::string& path)> plant;
  };
  const std::vector<Planted> cases = {
      {"writable by others",
       [&](const std::string& path) {
         // The file really has to end up as 0666. Under a usual umask of 022 it would become 0644,
         // and the case would not test what it says.
         ASSERT_FALSE(writeFileAtomic(path, good, 0666, Durability::Buffered, nullptr, ModeRule::Exact));
       }},
      {"a symbolic link",
       [&](const std::string& path) {
         const std::string target = path + ".target";
         // The target has the proper mode, which leaves the link as the only thing wrong.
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
    // An add normally saves the table to its file. After a refusal it must not, or the refused
    // file would be overwritten.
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
  // The name is the path with the time given to load() at its end, and the content is kept for
  // someone to look at.
  EXPECT_EQ(*readFile(path + ".unreadable-1234"), "{not json");
  table.add(reg("o/r", 0, "", "http://a/wakeup"), 1234);
  // Unlike a refused file, an unreadable one has been moved out of the way, so the next add writes
  // a new file that decodes.
  EXPECT_TRUE(decodeRegistrations(*readFile(path)));
}

TEST(RegistrationTableTest, PlantedEntriesPassTheSameChecks) {
  // An entry in the file is held to the same URL rule as a request body, so editing the file
  // cannot bring in a file: URL.
  EXPECT_FALSE(decodeRegistrations(
      R"({"registrations":[{"repo":"o/r","url":"file:///x","renewed_at":"2026-01-01T00:00:00Z"}]})"));
  // renewed_at is required, because the expiry of a live registration is counted from it.
  EXPECT_FALSE(decodeRegistrations(R"({"registrations":[{"repo":"o/r","url":"http://a/wakeup"}]})"));
}

}  // namespace
}  // namespace tovan::relay
