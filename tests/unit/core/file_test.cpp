// Whole-file reads and atomic writes against a real temporary directory.
#include "core/file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovan {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tovan-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileReturnsBytesAndGoStyleErrors) {
  const std::string bytes("a\0b\xff\n", 5);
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

  auto isDir = readFile(dir_.string());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(FileTest, AtomicWriteCreatesAndReplaces) {
  for (auto durability : {Durability::Buffered, Durability::Synced}) {
    const std::string p = path(durability == Durability::Synced ? "synced" : "buffered");
    ASSERT_FALSE(writeFileAtomic(p, "first version, longer", 0644, durability));
    EXPECT_EQ(*readFile(p), "first version, longer");
    ASSERT_FALSE(writeFileAtomic(p, "second", 0644, durability));
    EXPECT_EQ(*readFile(p), "second");
    EXPECT_FALSE(fs::exists(p + ".tmp"));
  }
}

TEST_F(FileTest, AtomicWriteUsesModeAndNeverWidensIt) {
  const mode_t old = ::umask(022);
  ASSERT_FALSE(writeFileAtomic(path("token"), "secret", 0600, Durability::Synced));
  EXPECT_EQ(modeOf(path("token")), 0600u);
  ASSERT_FALSE(writeFileAtomic(path("shared"), "x", 0644, Durability::Buffered));
  EXPECT_EQ(modeOf(path("shared")), 0644u);
  // A world-readable leftover temporary file must not leak its mode.
  std::ofstream(path("token2.tmp")) << "stale";
  ::chmod(path("token2.tmp").c_str(), 0666);
  ASSERT_FALSE(writeFileAtomic(path("token2"), "secret", 0600, Durability::Buffered));
  EXPECT_EQ(modeOf(path("token2")), 0600u);
  EXPECT_EQ(*readFile(path("token2")), "secret");
  ::umask(old);
}

TEST_F(FileTest, AtomicWriteErrorsNameTheStep) {
  const std::string missingDir = path("nodir/state.json");
  AtomicWriteStep step = AtomicWriteStep::Rename;
  auto err = writeFileAtomic(missingDir, "x", 0600, Durability::Synced, &step);
  ASSERT_TRUE(err);
  EXPECT_EQ(step, AtomicWriteStep::Write);
  EXPECT_EQ(err.message(), "open " + missingDir + ".tmp: no such file or directory");
  EXPECT_TRUE(err.is(std::errc::no_such_file_or_directory));

  // Renaming a file over a non-empty directory fails; the old content and
  // no temporary file remain.
  fs::create_directories(path("occupied/inner"));
  auto renameErr = writeFileAtomic(path("occupied"), "x", 0600, Durability::Buffered, &step);
  ASSERT_TRUE(renameErr);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_EQ(renameErr.message().rfind("rename " + path("occupied.tmp") + " " + path("occupied") + ": ", 0), 0u)
      << renameErr.message();
  EXPECT_FALSE(fs::exists(path("occupied.tmp")));
  EXPECT_TRUE(fs::is_directory(path("occupied/inner")));
}

}  // namespace
}  // namespace tovan
