// The credentials file: location, reading, the merging save, its exact
// written form, file and directory modes, and that a file that does not
// parse is never overwritten.
#include "identity/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Tests the token store, a JSON object with one record per name, in a file located through the
// environment. saveSlotCredentials reads the file, merges its non-empty arguments into one record
// and replaces the file; loadAllCredentials returns all records. The fixture moves HOME into a
// temporary directory, and small helpers look at raw bytes and modes behind the store's back. Mind
// the two conventions: a save returns an Error that is true on failure, so ASSERT_FALSE means it
// worked, while a load reports success through ok().
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent directories are created first. An existing file is truncated in place and so
// keeps its mode, and a link is written through to its target.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat so that a link would be judged itself and not through its target. The mask drops the
// file type and keeps the permission bits together with setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// HOME is a fresh directory and TOVAN_CREDENTIALS_PATH is unset, so the file
// lives at $HOME/.config/tovan/credentials.json.
class CredentialsTest : public ::testing::Test {
 protected:
  // Both variables matter: a TOVAN_CREDENTIALS_PATH inherited from the shell would win over HOME
  // and lead the tests to a real credentials file.
  CredentialsTest() {
    env_.set("HOME", home());
    env_.unset("TOVAN_CREDENTIALS_PATH");
  }

  std::string home() const { return tmp_.file("home"); }
  std::string defaultPath() const { return home() + "/.config/tovan/credentials.json"; }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(CredentialsTest, PathFollowsEnvironment) {
  EXPECT_EQ(credentialsPath(), defaultPath());

  env_.set("TOVAN_CREDENTIALS_PATH", "");  // empty counts as unset
  EXPECT_EQ(credentialsPath(), defaultPath());

  // An explicit path is taken as it is, with nothing appended.
  env_.set("TOVAN_CREDENTIALS_PATH", "/elsewhere/creds.json");
  EXPECT_EQ(credentialsPath(), "/elsewhere/creds.json");

  env_.unset("TOVAN_CREDENTIALS_PATH");
  // The slash at the end of HOME must not be doubled in the result.
  env_.set("HOME", "/home/u/");
  EXPECT_EQ(credentialsPath(), "/home/u/.config/tovan/credentials.json");
  // Without HOME the path becomes relative, so the file then depends on the working directory.
  env_.unset("HOME");
  EXPECT_EQ(credentialsPath(), ".config/tovan/credentials.json");
}

// A file that does not exist is the normal state before the first save and no error. An existing
// but empty file is treated differently, as a test below shows.
TEST_F(CredentialsTest, MissingFileIsEmptyMap) {
  auto got = loadAllCredentials();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(CredentialsTest, ReadsRecordsAndIgnoresWhatFollowsTheFirstValue) {
  spit(defaultPath(),
       R"({"tovan-slot-1": {"forgejo_token": "ft", "forgejo_username": "bot1", "extra": [1]},
           "tovan-dispatcher": {"matrix_token": "mt", "matrix_mxid": "@d:example.org"},
           "tovan-slot-2": null}
          {"tovan-slot-9": {}} trailing words)");
  auto got = loadAllCredentials();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Three records and not four: reading stops at the end of the first object, so tovan-slot-9 is
  // never seen. The null record does count, as an entry whose fields are all empty.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("tovan-slot-1").forgejoToken, "ft");
  EXPECT_EQ(got->at("tovan-slot-1").forgejoUsername, "bot1");
  EXPECT_EQ(got->at("tovan-slot-1").matrixToken, "");
  EXPECT_EQ(got->at("tovan-dispatcher").matrixToken, "mt");
  EXPECT_EQ(got->at("tovan-dispatcher").matrixMXID, "@d:example.org");
  EXPECT_EQ(got->at("tovan-slot-2").forgejoToken, "");
}

TEST_F(CredentialsTest, EmptyObjectAndNullReadAsEmptyAndAcceptSaves) {
  for (const char* content : {"{}", "null", "  null\n"}) {
    spit(defaultPath(), content);
    auto got = loadAllCredentials();
    ASSERT_TRUE(got.ok()) << content << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << content;

    // A save has to work from null as well, by starting a new object in its place.
    ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "tok", "", "", "")) << content;
    // Empty fields are left out instead of being written as "", and the file ends in a newline.
    EXPECT_EQ(slurp(defaultPath()), "{\n  \"tovan-slot-1\": {\n    \"forgejo_token\": \"tok\"\n  }\n}\n");
  }
}

TEST_F(CredentialsTest, UnparsableFilesAreErrorsAndNeverOverwritten) {
  struct Case {
    std::string content;
    std::string wantCause;  // "" when only the prefix is checked
  };
  // An empty or blank file is not taken for a missing one, since it may be what is left of a
  // damaged store. Only EOF is compared exactly; for the other cases the parser's own wording is
  // left open.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{\"tovan-slot-1\": {", ""},
      {"[1, 2]", ""},
      {"\"text\"", ""},
      {R"({"tovan-slot-1": {"forgejo_token": 5}})", ""},
      {R"({"tovan-slot-1": "not a record"})", ""},
  };
  const std::string prefix = "parsing " + defaultPath() + ": ";
  for (const auto& c : cases) {
    spit(defaultPath(), c.content);

    auto loaded = loadAllCredentials();
    ASSERT_FALSE(loaded.ok()) << c.content;
    const std::string message = loaded.error().message();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_GT(message.size(), prefix.size()) << message;
    if (!c.wantCause.empty()) {
      EXPECT_EQ(message, prefix + c.wantCause);
    }

    // The save has to read the old records before it can merge, so it meets the same error as the
    // load and must give up before writing. Carrying on with an empty map would wipe out the
    // tokens of all other slots.
    Error saved = saveSlotCredentials("tovan-slot-1", "tok", "user", "mtok", "@u:s");
    ASSERT_TRUE(saved) << c.content;
    EXPECT_EQ(saved.message(), message);
    EXPECT_EQ(slurp(defaultPath()), c.content) << "file was rewritten";
  }
}

TEST_F(CredentialsTest, UnreadableFileIsAnErrorAndStaysAsItIs) {
  // A directory where the file should be cannot be read as a file.
  fs::create_directories(defaultPath());
  EXPECT_FALSE(loadAllCredentials().ok());
  EXPECT_TRUE(saveSlotCredentials("tovan-slot-1", "tok", "", "", ""));
  EXPECT_TRUE(fs::is_directory(defaultPath()));
  // The failed save must not leave a temporary file inside the directory either.
  EXPECT_TRUE(fs::is_empty(defaultPath()));
}

TEST_F(CredentialsTest, WrittenFormIsExact) {
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-2", "t<2>&", "bot-2", "", ""));
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-10", "", "", "m10", "@bot-10:example.org"));
  ASSERT_FALSE(saveSlotCredentials("tovan-dispatcher", "", "", "md", "@dispatcher:example.org"));
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t1", "bot-1", "m1", "@bot-1:example.org"));
  // The saves come in mixed order, but the file is sorted by bytes: the capital U comes first, and
  // tovan-slot-10 stands before tovan-slot-2 because 1 sorts before 2. A save without any values
  // still creates its record, written as {}.
  ASSERT_FALSE(saveSlotCredentials("Upper", "", "", "", ""));  // an entry with nothing in it

  EXPECT_EQ(slurp(defaultPath()),
            "{\n"
            "  \"Upper\": {},\n"
            "  \"tovan-dispatcher\": {\n"
            "    \"matrix_token\": \"md\",\n"
            "    \"matrix_mxid\": \"@dispatcher:example.org\"\n"
            "  },\n"
            "  \"tovan-slot-1\": {\n"
            "    \"forgejo_token\": \"t1\",\n"
            "    \"forgejo_username\": \"bot-1\",\n"
            "    \"matrix_token\": \"m1\",\n"
            "    \"matrix_mxid\": \"@bot-1:example.org\"\n"
            "  },\n"
            "  \"tovan-slot-10\": {\n"
            "    \"matrix_token\": \"m10\",\n"
            "    \"matrix_mxid\": \"@bot-10:example.org\"\n"
            "  },\n"
            "  \"tovan-slot-2\": {\n"
            "    \"forgejo_token\": \"t\\u003c2\\u003e\\u0026\",\n"
            "    \"forgejo_username\": \"bot-2\"\n"
            "  }\n"
            "}\n");
}

TEST_F(CredentialsTest, MergesHalvesInEitherOrderAndNeverClears) {
  const SlotCredentials want{"ft", "fuser", "mt", "@m:example.org"};
  // The Forgejo half and the Matrix half are stored by separate calls, so either may come first
  // and neither may erase the other.
  for (bool forgejoFirst : {true, false}) {
    // Each pass starts without a file; otherwise the second would find the complete record of the
    // first and prove nothing.
    fs::remove_all(home());
    if (forgejoFirst) {
      ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "ft", "fuser", "", ""));
      // An empty argument means "leave as it is". As a consequence, a stored value can be replaced
      // through this call but not removed.
      ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "", "", "mt", "@m:example.org"));
    } else {
      ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "", "", "mt", "@m:example.org"));
      ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "ft", "fuser", "", ""));
    }
    // Saving nothing changes nothing.
    ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "", "", "", ""));

    auto got = loadAllCredentials();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const auto& c = got->at("tovan-slot-1");
    EXPECT_EQ(c.forgejoToken, want.forgejoToken);
    EXPECT_EQ(c.forgejoUsername, want.forgejoUsername);
    EXPECT_EQ(c.matrixToken, want.matrixToken);
    EXPECT_EQ(c.matrixMXID, want.matrixMXID);
  }

  // A non-empty argument replaces only its own field.
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "ft2", "", "", ""));
  // The loop's last pass left a complete record on disk, so a lost field would show here.
  auto got = loadAllCredentials();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("tovan-slot-1").forgejoToken, "ft2");
  EXPECT_EQ(got->at("tovan-slot-1").forgejoUsername, "fuser");
  EXPECT_EQ(got->at("tovan-slot-1").matrixToken, "mt");
}

TEST_F(CredentialsTest, OtherKeysSurviveARewrite) {
  // The keys stand in reverse order in the file, and the rewrite sorts them, with the new one
  // falling between alpha and zeta.
  spit(defaultPath(), R"({"zeta": {"forgejo_token": "z"}, "alpha": {"matrix_mxid": "@a:s"}})");
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-3", "t3", "", "", ""));
  EXPECT_EQ(slurp(defaultPath()),
            "{\n"
            "  \"alpha\": {\n    \"matrix_mxid\": \"@a:s\"\n  },\n"
            "  \"tovan-slot-3\": {\n    \"forgejo_token\": \"t3\"\n  },\n"
            "  \"zeta\": {\n    \"forgejo_token\": \"z\"\n  }\n"
            "}\n");
}

TEST_F(CredentialsTest, NewFileIs0600InNew0700Directories) {
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t", "", "", ""));
  EXPECT_EQ(modeOf(defaultPath()), 0600u);
  EXPECT_EQ(modeOf(home() + "/.config/tovan"), 0700u);
  EXPECT_EQ(modeOf(home() + "/.config"), 0700u);
  // The home directory itself was missing too, so every level the save had to create is closed to
  // others.
  EXPECT_EQ(modeOf(home()), 0700u);
  // Nothing else is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home() + "/.config/tovan"), fs::directory_iterator()), 1);
}

// Tokens are for the owner alone: group and other bits of an existing file
// are dropped when tokens are written into it, the owner's kept; a
// directory that others can enter is left as it is but named on stderr.
TEST_F(CredentialsTest, ExistingFileLosesLooseModesAndAnOpenDirectoryIsWarnedAbout) {
  struct Case {
    mode_t before, after;
  };
  // The result is the old mode masked with 0700: 0644 gives 0600, and 0400 stays 0400. Bits are
  // only taken away, so a file its owner made read-only does not become writable, yet the save
  // still succeeds because the file is replaced and not opened for writing.
  for (Case c : {Case{0644, 0600}, Case{0640, 0600}, Case{0666, 0600}, Case{0600, 0600}, Case{0400, 0400},
                 Case{0700, 0700}}) {
    SCOPED_TRACE(c.before);
    spit(defaultPath(), "{}");
    ::chmod(defaultPath().c_str(), c.before);
    ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t", "", "", ""));
    EXPECT_EQ(modeOf(defaultPath()), c.after);
    EXPECT_NE(slurp(defaultPath()).find("\"forgejo_token\": \"t\""), std::string::npos);
  }

  // All of these except 0700 let somebody else in. On a directory the execute bit is the right to
  // enter, so 0710 counts for the group alone and 0705 for others alone.
  for (mode_t mode : {0755, 0711, 0701, 0710, 0700, 0750, 0705}) {
    // Each mode needs a directory of its own, because the warning is given once per directory and
    // a shared one would stay silent after the first. The number in the name is the mode in
    // decimal, so 0755 gives dir-493.
    const std::string dir = tmp_.file("dir-" + std::to_string(mode));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
    env_.set("TOVAN_CREDENTIALS_PATH", dir + "/credentials.json");
    for (int save = 0; save < 2; ++save) {
      ::testing::internal::CaptureStderr();
      ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t", "", "", ""));
      std::string err = ::testing::internal::GetCapturedStderr();
      // The store only warns; changing the mode of a directory it did not create is left to the
      // user.
      EXPECT_EQ(modeOf(dir), mode);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      // 0011 picks the execute bits of group and others: 0750 & 0011 is 0010, thus open, while
      // 0700 & 0011 is 0.
      const bool open = (mode & 0011) != 0;
      // Said once per directory, not at every save.
      EXPECT_EQ(err, open && save == 0 ? "warning: the credentials directory " + dir +
                                             " can be entered by other users (mode " + octal + "); chmod 700 it\n"
                                       : "")
          << octal << " save " << save;
    }
  }
}

// A link stays a link; the file it leads to (through a chain, relative
// or absolute) is replaced atomically in its own directory, never
// truncated in place, and its loose mode is narrowed too.
TEST_F(CredentialsTest, ExplicitPathAndSymbolicLinkTarget) {
  const std::string real = tmp_.file("store/real.json");
  spit(real, R"({"keep": {"forgejo_token": "k"}})");
  ::chmod(real.c_str(), 0644);
  const std::string middle = tmp_.file("store/middle.json");
  fs::create_symlink("real.json", middle);  // relative to its own directory
  // The chain runs from this link to middle.json by absolute path and on to real.json by a
  // relative one, which must be resolved against store/ and not against the link's directory or
  // the working directory.
  const std::string link = tmp_.file("deep/dir/link.json");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(middle, link);
  env_.set("TOVAN_CREDENTIALS_PATH", link);

  // Taken with stat, which follows links, to remember the inode of the file at the end of the
  // chain.
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  // A reader holding the old file keeps seeing the old content.
  std::ifstream holder(real, std::ios::binary);

  ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t", "", "", ""));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(middle));
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  // A different inode means that a new file took the name over. The open stream keeps the old
  // inode in use, so its number cannot have been given to the new file by chance.
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
  EXPECT_EQ(modeOf(real), 0600u);
  std::stringstream old;
  // The stream is read only now, after the save; truncation in place would leave it nothing or the
  // new text.
  old << holder.rdbuf();
  EXPECT_EQ(old.str(), R"({"keep": {"forgejo_token": "k"}})");
  auto got = loadAllCredentials();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->at("keep").forgejoToken, "k");
  EXPECT_EQ(got->at("tovan-slot-1").forgejoToken, "t");
  // The explicit path stands in for the default one, so no second copy of the tokens may appear
  // there.
  EXPECT_FALSE(fs::exists(defaultPath()));
  // Nothing is left beside the link or the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.file("deep/dir")), fs::directory_iterator()), 1);
  // Two entries are real.json and middle.json; a temporary file forgotten next to the target would
  // be the third.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.file("store")), fs::directory_iterator()), 2);
}

TEST_F(CredentialsTest, ADanglingLinkCreatesItsTargetAndALoopIsAnError) {
  const std::string target = tmp_.file("made/later.json");
  fs::create_directories(fs::path(target).parent_path());
  const std::string link = tmp_.file("link.json");
  fs::create_symlink(target, link);
  env_.set("TOVAN_CREDENTIALS_PATH", link);
  // The missing target counts as a missing file, so the save starts from an empty map and creates
  // the file at the far end, leaving the link in place.
  ASSERT_FALSE(saveSlotCredentials("tovan-slot-1", "t", "", "", ""));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(modeOf(target), 0600u);

  const std::string a = tmp_.file("a.json");
  const std::string b = tmp_.file("b.json");
  // The two links point at each other, so following them never reaches a file; the save has to
  // come back with an error instead of going round for ever.
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  env_.set("TOVAN_CREDENTIALS_PATH", a);
  Error err = saveSlotCredentials("tovan-slot-1", "t", "", "", "");
  ASSERT_TRUE(err);
}

TEST_F(CredentialsTest, DirectoryThatCannotBeCreatedIsAnError) {
  // A regular file stands where the directory should be.
  spit(home() + "/.config", "not a directory");
  Error err = saveSlotCredentials("tovan-slot-1", "t", "", "", "");
  ASSERT_TRUE(err);
  // The message has to name the path that stands in the way, or the user could not tell what to
  // remove.
  EXPECT_NE(err.message().find(home() + "/.config"), std::string::npos) << err.message();
  EXPECT_EQ(slurp(home() + "/.config"), "not a directory");
}

TEST_F(CredentialsTest, ConcurrentSavesInOneProcessLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Every save reads, merges and replaces the whole file. If two of them overlapped, the later
    // one would write back a map without the other's record, so saves within a process have to
    // take turns.
    threads.emplace_back([t] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        // Gives each thread its own range of names: thread 0 has 1 to 6, thread 1 has 7 to 12, and
        // thread 7 ends at 48. No key is shared, so a missing record can only come from
        // overlapping saves.
        const std::string key = "tovan-slot-" + std::to_string(t * kKeysPerThread + k + 1);
        // Both halves of the same entry from different calls.
        EXPECT_FALSE(saveSlotCredentials(key, "f" + key, "", "", ""));
        EXPECT_FALSE(saveSlotCredentials(key, "", "", "m" + key, ""));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto got = loadAllCredentials();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<size_t>(kThreads * kKeysPerThread));
  // The values are built from the key, so a half that landed in the wrong record is noticed as
  // well as one that was lost.
  for (const auto& [key, creds] : *got) {
    EXPECT_EQ(creds.forgejoToken, "f" + key);
    EXPECT_EQ(creds.matrixToken, "m" + key);
  }
}

}  // namespace
}  // namespace tovan
