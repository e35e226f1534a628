// What a child process inherits: none of the program's secret variables,
// only the absolute entries of PATH, and never an executable found through
// an empty or relative PATH entry.
#include "core/child_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ChildEnvironment, NamesTheProgramsSecrets) {
  struct Case {
    const char* name;
    bool secret;
  };
  for (Case c : {Case{"FORGEJO_TOKEN", true}, Case{"MATRIX_TOKEN", true}, Case{"MATRIX_BOT_TOKEN", true},
                 Case{"MATRIX_SYNC_TOKEN", true}, Case{"SOURCEBOT_TOKEN", true}, Case{"TOVAN_FLEET_SECRET", true},
                 Case{"TOVAN_RELAY_TOKEN", true}, Case{"TOVAN_ADMIN_PASSWORD", true},
                 Case{"TOVAN_CREDENTIALS_PATH", false}, Case{"TOVAN_MATRIX_HOMESERVER", false},
                 Case{"FORGEJO_TOKEN_FILE", false}, Case{"GITHUB_TOKEN", false}, Case{"HOME", false},
                 Case{"forgejo_token", false}}) {
    EXPECT_EQ(isProgramSecretVariable(c.name), c.secret) << c.name;
  }
}

TEST(ChildEnvironment, KeepsOnlyAbsoluteSearchDirectories) {
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(absoluteSearchPath("/usr/bin:/bin"), (Dirs{"/usr/bin", "/bin"}));
  EXPECT_EQ(absoluteSearchPath(":/usr/bin::.:bin:../x:/bin:"), (Dirs{"/usr/bin", "/bin"}));
  EXPECT_EQ(absoluteSearchPath(""), Dirs{});
  EXPECT_EQ(absoluteSearchPath(":"), Dirs{});
}

TEST(ChildEnvironment, AChildSeesNoSecretsAndACleanPath) {
  const std::string original = std::getenv("PATH");
  ScopedEnv env;
  env.set("FORGEJO_TOKEN", "forgejo-secret")
      .set("MATRIX_SYNC_TOKEN", "sync-secret")
      .set("TOVAN_FLEET_SECRET", "fleet-secret")
      .set("TOVAN_CHILD_ENV_TEST", "kept")
      .set("PATH", ":.:relative:" + original + ":");
  ProcessResult r = runProcess({"/usr/bin/env"}, {.extraEnv = {"MATRIX_TOKEN=given-on-purpose"}});
  ASSERT_FALSE(r.error) << r.err;
  const std::string out = "\n" + r.out;
  for (const char* secret : {"forgejo-secret", "sync-secret", "fleet-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(out.find("\nTOVAN_CHILD_ENV_TEST=kept\n"), std::string::npos);
  EXPECT_NE(out.find("\nMATRIX_TOKEN=given-on-purpose\n"), std::string::npos);  // an explicit entry is passed
  // The test's own PATH holds only absolute entries: the child gets it back
  // without the empty and relative ones added above.
  EXPECT_NE(out.find("\nPATH=" + original + "\n"), std::string::npos) << out;
}

TEST(ChildEnvironment, AnExecutableInTheWorkingDirectoryIsNeverFoundThroughPath) {
  TempDir dir;
  const std::string planted = dir.file("tovan-planted-tool");
  std::ofstream(planted) << "#!/bin/sh\necho planted\n";
  ::chmod(planted.c_str(), 0755);
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::copy_file(planted, dir.file("bin/tovan-planted-tool"));
  ScopedEnv env;
  for (const std::string& path : {std::string(":/usr/bin"), std::string(".:/usr/bin"), std::string("bin:/usr/bin"),
                                 std::string("/usr/bin:")}) {
    env.set("PATH", path);
    ProcessResult r = runProcess({"tovan-planted-tool"}, {.cwd = dir.str()});
    // The lookup happens in this process, whose directory may be anything:
    // run from inside the directory too.
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(dir.str().c_str()), 0);
    ProcessResult here = runProcess({"tovan-planted-tool"});
    ASSERT_EQ(::chdir(old), 0);
    for (const auto& result : {r, here}) {
      ASSERT_TRUE(result.error) << path;
      EXPECT_EQ(result.error.message(), "exec: \"tovan-planted-tool\": executable file not found in $PATH") << path;
      EXPECT_EQ(result.out, "");
    }
  }
  env.set("PATH", dir.file("bin") + ":/usr/bin");
  EXPECT_EQ(runProcess({"tovan-planted-tool"}).out, "planted\n");
}

}  // namespace
}  // namespace tovan
