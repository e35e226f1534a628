// Whole-file reads and atomic writes against a real temporary directory.
#include "core/file.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Each test gets a new directory of its own, removed afterwards, which is why tests can compare
// the complete list of names in it and so notice a temporary file left behind.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tovan-file-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the name is
    // known only after the call. If it fails, the assertion ends SetUp and the test body is not
    // run.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
    // permissions.
    return st.st_mode & 07777;
  }

  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable with a literal.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileReturnsBytesAndGoStyleErrors) {
  // The length is given because the constructor would otherwise stop at the zero byte.
  const std::string bytes("a\0b\xff\n", 5);
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // file is read back.
  std::ofstream(path("f"), std::ios::binary) << bytes;
  auto r = readFile(path("f"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, bytes);

  auto big = std::string(200000, 'z');
  std::ofstream(path("big"), std::ios::binary) << big;
  EXPECT_EQ(*readFile(path("big")), big);

  auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  // Opening a directory for reading succeeds and only the read fails, hence "read" and not "open"
  // in the message.
  auto isDir = readFile(dir_.string());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(FileTest, AtomicWriteCreatesAndReplaces) {
  for (auto durability : {Durability::Buffered, Durability::Synced}) {
    const std::string p = path(durability == Durability::Synced ? "synced" : "buffered");
    // The returned error converts to true on failure, so ASSERT_FALSE means that the write
    // succeeded.
    ASSERT_FALSE(writeFileAtomic(p, "first version, longer", 0644, durability));
    EXPECT_EQ(*readFile(p), "first version, longer");
    // The second content is shorter than the first, so remains of the old content would show.
    ASSERT_FALSE(writeFileAtomic(p, "second", 0644, durability));
    EXPECT_EQ(*readFile(p), "second");
  }
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"buffered", "synced"}));  // no temporary file left
}

// Nobody who can write the directory can make the write go elsewhere: a link
// planted where the temporary file used to be is not followed, and
// concurrent writers never share a temporary file.
TEST_F(FileTest, AtomicWriteNeverWritesThroughAPlantedLink) {
  std::ofstream(path("victim")) << "untouched";
  fs::create_symlink(path("victim"), path("state.json.tmp"));
  ASSERT_FALSE(writeFileAtomic(path("state.json"), "mine", 0644, Durability::Synced));
  EXPECT_EQ(*readFile(path("victim")), "untouched");
  EXPECT_EQ(*readFile(path("state.json")), "mine");
  // The planted link is still there afterwards: it was neither followed nor removed nor renamed.
  EXPECT_TRUE(fs::is_symlink(path("state.json.tmp")));
  EXPECT_FALSE(fs::is_symlink(path("state.json")));

  // Replacing a link at the path itself puts a file in its place and leaves
  // the link's target alone.
  fs::create_symlink(path("victim"), path("linked.json"));
  ASSERT_FALSE(writeFileAtomic(path("linked.json"), "mine", 0644, Durability::Buffered));
  EXPECT_FALSE(fs::is_symlink(path("linked.json")));
  EXPECT_EQ(*readFile(path("victim")), "untouched");

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each writer has its own letter and its own length, from 1000 to 1003 bytes, so content put
      // together from two writers can be recognised.
      const std::string mine(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(writeFileAtomic(path("shared.json"), mine, 0644, Durability::Buffered));
    });
  }
  for (auto& w : writers) w.join();
  auto final = readFile(path("shared.json"));
  ASSERT_TRUE(final.ok());
  ASSERT_GE(final->size(), 1000u);
  // Which writer comes last is not determined; the test only requires that the file holds one
  // letter throughout.
  EXPECT_EQ(*final, std::string(final->size(), (*final)[0])) << "mixed content";
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"linked.json", "shared.json", "state.json", "state.json.tmp",
                                                     "victim"}));
}

TEST_F(FileTest, ReadOwnFileRefusesWhatOthersCouldHaveWritten) {
  // The mode is then set explicitly, because the one a new file gets depends on the umask: with
  // 002 it would be 0664, which readOwnFile refuses.
  std::ofstream(path("own")) << "ok";
  ::chmod(path("own").c_str(), 0644);
  auto own = readOwnFile(path("own"));
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*own, "ok");

  // The modes take group and others separately: 0664 lets only the group write besides the owner,
  // 0602 only others. The sticky bit does not excuse a writable file, and it appears in the
  // message as the leading digit of 1666.
  struct Case {
    const char* name;
    mode_t mode;  // 0: not a plain file
    std::string why;
  } cases[] = {
      {"group-writable", 0664, "is writable by group or others (mode 0664)"},
      {"world-writable", 0602, "is writable by group or others (mode 0602)"},
      {"world-writable-sticky", 01666, "is writable by group or others (mode 1666)"},
  };
  for (const auto& c : cases) {
    std::ofstream(path(c.name)) << "planted";
    ::chmod(path(c.name).c_str(), c.mode);
    auto r = readOwnFile(path(c.name));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(isUntrustedFile(r.error())) << c.name;
    EXPECT_EQ(r.error().message(), path(c.name) + " " + c.why);
  }

  // The link points to a file that was accepted just above, so the refusal can only come from the
  // link itself.
  fs::create_symlink(path("own"), path("link"));
  auto link = readOwnFile(path("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(isUntrustedFile(link.error()));
  EXPECT_EQ(link.error().message(), path("link") + " is a symbolic link");

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = readOwnFile(path("fifo"));  // must not block waiting for a writer
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), path("fifo") + " is not a regular file");

  if (::geteuid() == 0) {  // only root can give a file away
    std::ofstream(path("foreign")) << "planted";
    ::chmod(path("foreign").c_str(), 0644);
    // A group of -1 leaves the group unchanged. The mode is 0644 as for the accepted file, so the
    // owner alone is the reason for the refusal.
    ASSERT_EQ(::chown(path("foreign").c_str(), 4242, static_cast<gid_t>(-1)), 0);
    auto foreign = readOwnFile(path("foreign"));
    ASSERT_FALSE(foreign.ok());
    EXPECT_TRUE(isUntrustedFile(foreign.error()));
    EXPECT_EQ(foreign.error().message(), path("foreign") + " is owned by uid 4242, not by this user (uid 0)");
  }

  auto missing = readOwnFile(path("missing"));
  ASSERT_FALSE(missing.ok());
  // A missing file is an ordinary error, which lets a caller tell "not there" from "there but
  // refused".
  EXPECT_FALSE(isUntrustedFile(missing.error()));
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(isUntrustedFile(readFile(path("missing")).error()));
}

TEST_F(FileTest, AtomicWriteUsesModeAndNeverWidensIt) {
  // The umask belongs to the whole process, so it is set to known values for the checks and put
  // back at the end.
  const mode_t old = ::umask(022);
  ASSERT_FALSE(writeFileAtomic(path("token"), "secret", 0600, Durability::Synced));
  EXPECT_EQ(modeOf(path("token")), 0600u);
  ASSERT_FALSE(writeFileAtomic(path("shared"), "x", 0644, Durability::Buffered));
  EXPECT_EQ(modeOf(path("shared")), 0644u);
  // A world-readable file at the old fixed temporary name is neither used
  // nor touched.
  std::ofstream(path("token2.tmp")) << "stale";
  ::chmod(path("token2.tmp").c_str(), 0666);
  ASSERT_FALSE(writeFileAtomic(path("token2"), "secret", 0600, Durability::Buffered));
  EXPECT_EQ(modeOf(path("token2")), 0600u);
  EXPECT_EQ(*readFile(path("token2")), "secret");
  EXPECT_EQ(*readFile(path("token2.tmp")), "stale");
  // Exact: the mode as given, whatever the umask (an existing file's mode
  // carried over).
  ::umask(077);
  // With a umask of 077 the two rules differ: ModeRule::Exact keeps 0640, while the default gives
  // 0640 & ~077 = 0600.
  ASSERT_FALSE(writeFileAtomic(path("kept"), "x", 0640, Durability::Buffered, nullptr, ModeRule::Exact));
  EXPECT_EQ(modeOf(path("kept")), 0640u);
  ASSERT_FALSE(writeFileAtomic(path("masked"), "x", 0640, Durability::Buffered));
  EXPECT_EQ(modeOf(path("masked")), 0600u);
  ::umask(old);
}

TEST_F(FileTest, AtomicWriteErrorsNameTheStep) {
  const std::string missingDir = path("nodir/state.json");
  // The variable starts with the value not expected, so the check below proves that the call
  // stored the step.
  AtomicWriteStep step = AtomicWriteStep::Rename;
  auto err = writeFileAtomic(missingDir, "x", 0600, Durability::Synced, &step);
  ASSERT_TRUE(err);
  EXPECT_EQ(step, AtomicWriteStep::Write);
  // The temporary name is the target's name with .tmp- and a varying suffix, so only the start of
  // the message can be compared.
  EXPECT_EQ(err.message().rfind("open " + missingDir + ".tmp-", 0), 0u) << err.message();
  // 27 is the length of the expected ending.
  EXPECT_EQ(err.message().substr(err.message().size() - 27), ": no such file or directory");
  EXPECT_TRUE(err.is(std::errc::no_such_file_or_directory));

  // Renaming a file over a non-empty directory fails; the old content and
  // no temporary file remain.
  fs::create_directories(path("occupied/inner"));
  // The step still holds Write from the failure above, so Rename must come from this call.
  auto renameErr = writeFileAtomic(path("occupied"), "x", 0600, Durability::Buffered, &step);
  ASSERT_TRUE(renameErr);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_EQ(renameErr.message().rfind("rename " + path("occupied.tmp-"), 0), 0u) << renameErr.message();
  EXPECT_NE(renameErr.message().find(" " + path("occupied") + ": "), std::string::npos) << renameErr.message();
  // The failed rename must also clean up: a leftover temporary file would appear in this list.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"occupied"}));
  EXPECT_TRUE(fs::is_directory(path("occupied/inner")));
}

}  // namespace
}  // namespace tovan
