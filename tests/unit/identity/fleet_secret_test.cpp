// Where the fleet secret comes from and which files are refused.
#include "identity/fleet_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using tovan::testing::ScopedEnv;
using tovan::testing::TempDir;

// Checks where loadFleetSecret finds the fleet secret: first in TOVAN_FLEET_SECRET, then in a file
// under HOME, with an empty string when there is neither. A file open to group or others is an
// error and does not count as a missing secret. SetUp points HOME at a temporary directory and
// unsets the variable, so a secret of the machine running the tests has no influence, and
// writeSecret then writes to whatever path fleetSecretPath gives for that HOME.
class FleetSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.str());
    env.unset("TOVAN_FLEET_SECRET");
    std::filesystem::create_directories(home.file(".config/tovan"));
  }
  void writeSecret(std::string_view text, mode_t mode) {
    // The mode has to arrive unchanged: a umask of 022 would turn 0622 into 0600, and the refusal
    // tests would have nothing to refuse.
    ASSERT_FALSE(writeFileAtomic(fleetSecretPath(), text, mode, Durability::Buffered, nullptr, ModeRule::Exact));
  }
  TempDir home;
  ScopedEnv env;
};

TEST_F(FleetSecretTest, NoneConfiguredIsEmpty) {
  auto secret = loadFleetSecret();
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "");
}

TEST_F(FleetSecretTest, ThePrivateFileTrimmed) {
  writeSecret("s3cret-value\n", 0600);
  EXPECT_EQ(*loadFleetSecret(), "s3cret-value");
}

TEST_F(FleetSecretTest, TheEnvironmentComesFirst) {
  writeSecret("from-file", 0600);
  env.set("TOVAN_FLEET_SECRET", "from-env");
  EXPECT_EQ(*loadFleetSecret(), "from-env");
}

TEST_F(FleetSecretTest, AFileOthersMayReadIsRefusedWithoutShowingIt) {
  writeSecret("do-not-show", 0644);
  auto secret = loadFleetSecret();
  ASSERT_FALSE(secret);
  EXPECT_NE(secret.error().message().find("0600"), std::string::npos) << secret.error().message();
  EXPECT_EQ(secret.error().message().find("do-not-show"), std::string::npos);
}

TEST_F(FleetSecretTest, WhereItGoesNamesTheFileOrSaysHomeIsMissing) {
  EXPECT_EQ(whereTheFleetSecretGoes(),
            "set TOVAN_FLEET_SECRET or write it to " + fleetSecretPath() + " (mode 0600)");
  env.unset("HOME");
  EXPECT_EQ(fleetSecretPath(), "");
  EXPECT_EQ(whereTheFleetSecretGoes(),
            "set TOVAN_FLEET_SECRET (HOME is not set, as in a unit without User=, so there is no "
            "~/.config/tovan/fleet-secret to read)");
  // Nothing is read from /.config: without the variable there is no secret.
  auto secret = loadFleetSecret();
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, "");
}

TEST_F(FleetSecretTest, AFileOthersMayWriteIsRefused) {
  // 0622 gives group and others no read bit, so writing alone must lead to the refusal.
  writeSecret("x", 0622);
  EXPECT_FALSE(loadFleetSecret());
}

}  // namespace
}  // namespace tovan
