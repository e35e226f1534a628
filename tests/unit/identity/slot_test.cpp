// Slot identity from paths and the working directory, and the choice of the
// LAN address from an interface listing.
#include "identity/slot.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Checks how a slot's name and port are found from a path or the working directory, and how the
// LAN address is picked from a list of interfaces. The path functions work on text alone, while
// currentSlotInfo is tested through a fixture that sets the process's directory and $PWD.
// selectLanIP gets lists of raw address bytes built by hand, so its rules are tested apart from
// the machine; lanIP asks the real host. In the path table a filled badName expects a refusal, and
// an empty name without one expects no slot.
struct SlotPathCase {
  std::string path;
  std::string name;  // "" when no slot is expected
  // The port is 19998 plus the slot number: slot 1 has 19999 and slot 3 has 20001.
  int64_t port = 0;
  std::string badName = "";  // the element refused as a slot name, if any
};
// Names the case by its path (test names would otherwise show its raw bytes).
void PrintTo(const SlotPathCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class SlotInfoFromPathTest : public ::testing::TestWithParam<SlotPathCase> {};

TEST_P(SlotInfoFromPathTest, DerivesInnermostSlot) {
  const auto& c = GetParam();
  auto got = slotInfoFromPath(c.path);
  // This test comes first because rows with a badName leave name empty too, and would otherwise be
  // checked against the "not inside" message.
  if (!c.badName.empty()) {
    ASSERT_FALSE(got.ok()) << "unexpected slot " << got->name;
    EXPECT_EQ(got.error().message(), "\"" + c.badName +
                                         "\" is not a slot directory name: expected tovan-slot-N with N from 1 to "
                                         "45537 written without leading zeros (current path: " +
                                         c.path + ")");
  } else if (c.name.empty()) {
    ASSERT_FALSE(got.ok()) << "unexpected slot " << got->name;
    EXPECT_EQ(got.error().message(), "not inside a tovan-slot-N worktree (current path: " + c.path + ")");
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->port, c.port);
  }
}

// The search runs from the end of the path, so "/w/tovan-slot-2/tovan-slot-5" gives slot 5 and
// port 20003. A malformed inner name ends it with an error even below a valid slot, as in
// "/w/tovan-slot-9/tovan-slot-0". The limit follows from the port: slot 45537 gets 65535, the
// highest there is.
INSTANTIATE_TEST_SUITE_P(
    Paths, SlotInfoFromPathTest,
    ::testing::Values(
        SlotPathCase{"/home/u/tovan-slot-3/src/pkg", "tovan-slot-3", 20001},
        SlotPathCase{"/w/tovan-slot-2/tovan-slot-5", "tovan-slot-5", 20003},
        SlotPathCase{"/w/tovan-slot-1", "tovan-slot-1", 19999},
        SlotPathCase{"/w/tovan-slot-4/", "tovan-slot-4", 20002},
        SlotPathCase{"/w/tovan-slot-4//a//", "tovan-slot-4", 20002},
        SlotPathCase{"tovan-slot-6/sub", "tovan-slot-6", 20004},
        SlotPathCase{"/w/tovan-slot-45537", "tovan-slot-45537", 65535},
        // Directories that do not begin with the prefix are skipped.
        SlotPathCase{"/w/tovan-slot-9/Tovan-slot-1", "tovan-slot-9", 20007},
        SlotPathCase{"/w/tovan-slot-9/old-tovan-slot-1", "tovan-slot-9", 20007},
        // One that begins with it and is no slot name is refused, by name.
        SlotPathCase{"/w/tovan-slot-01", "", 0, "tovan-slot-01"},
        SlotPathCase{"/w/tovan-slot-007", "", 0, "tovan-slot-007"},
        SlotPathCase{"/w/tovan-slot-3.bak/src", "", 0, "tovan-slot-3.bak"},
        SlotPathCase{"/w/tovan-slot-12-review", "", 0, "tovan-slot-12-review"},
        SlotPathCase{"/w/tovan-slot-65600", "", 0, "tovan-slot-65600"},
        SlotPathCase{"/w/tovan-slot-45538", "", 0, "tovan-slot-45538"},
        SlotPathCase{"/w/tovan-slot-+2", "", 0, "tovan-slot-+2"},
        SlotPathCase{"/w/tovan-slot-  7", "", 0, "tovan-slot-  7"},
        SlotPathCase{"/w/tovan-slot-9/tovan-slot-0", "", 0, "tovan-slot-0"},
        SlotPathCase{"/w/tovan-slot-9/tovan-slot--4", "", 0, "tovan-slot--4"},
        SlotPathCase{"/w/tovan-slot-9/tovan-slot-x", "", 0, "tovan-slot-x"},
        SlotPathCase{"/w/tovan-slot-9/tovan-slot-", "", 0, "tovan-slot-"},
        SlotPathCase{"/w/tovan-slot-9/tovan-slot-99999999999999999999", "", 0, "tovan-slot-99999999999999999999"},
        // No match anywhere: the error names the starting path unchanged.
        SlotPathCase{"/", "", 0},
        SlotPathCase{"", "", 0},
        SlotPathCase{".", "", 0},
        SlotPathCase{"/home/u/project", "", 0},
        SlotPathCase{"/home/u/project/", "", 0},
        SlotPathCase{"relative/dir", "", 0},
        SlotPathCase{"../up/./x", "", 0},
        SlotPathCase{"/w/old-tovan-slot-1/x", "", 0}));

TEST(SlotNumberFromNameTest, AcceptsOnlyCanonicalNumbersWhosePortFits) {
  EXPECT_EQ(slotNumberFromName("tovan-slot-1"), 1);
  EXPECT_EQ(slotNumberFromName("tovan-slot-10"), 10);
  EXPECT_EQ(slotNumberFromName("tovan-slot-45537"), 45537);
  // Slot 45538 would need port 65536, one too many. The last entry is one above the largest signed
  // 64-bit integer and must be refused, not wrapped. Signs and white space are refused as well,
  // though common number parsers skip them.
  for (const char* bad : {"tovan-slot-45538", "tovan-slot-100000", "tovan-slot-01", "tovan-slot-0", "tovan-slot- +3",
                          "tovan-slot-12-review", "tovan-slot--1", "tovan-slot-+", "tovan-slot-\t1", "tovan_slot-1",
                          "tovan-slot-3.bak", "tovan-slot-9223372036854775808"}) {
    EXPECT_EQ(slotNumberFromName(bad), std::nullopt) << bad;
  }
}

TEST(FindSlotTest, NoSlotIsNoErrorAndABadNameIsOne) {
  auto none = findSlot("/home/u/project");
  // The call succeeds with an empty optional here, whereas slotInfoFromPath reports an error for
  // the same path.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto bad = findSlot("/w/tovan-slot-01/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("\"tovan-slot-01\" is not a slot directory name"), std::string::npos);
  auto good = findSlot("/w/tovan-slot-2/x");
  // Both layers need checking before the port is read: the result may hold an error, and a good
  // result may hold no slot.
  ASSERT_TRUE(good.ok() && good->has_value());
  EXPECT_EQ((*good)->port, 20000);
}

// Runs each test in a fresh temporary directory tree and restores the
// working directory and $PWD afterwards.
class CurrentSlotInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = fs::current_path(); }
  // TearDown runs before the members are destroyed, so the process leaves the temporary tree
  // before tmp_ goes. saved_ is an absolute path, so this works even after the current directory
  // has been removed.
  void TearDown() override { fs::current_path(saved_); }

  // Changing the directory does not touch $PWD, which a shell normally keeps up to date. Taking
  // the two separately lets a test make them agree or differ.
  void enter(const fs::path& dir, const std::string& pwd) {
    fs::current_path(dir);
    env_.set("PWD", pwd);
  }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path saved_;
};

TEST_F(CurrentSlotInfoTest, UsesTheWorkingDirectory) {
  fs::path dir = tmp_.path() / "tovan-slot-4" / "src";
  fs::create_directories(dir);
  enter(dir, dir.string());

  auto got = currentSlotInfo();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->name, "tovan-slot-4");
  EXPECT_EQ(got->port, 20002);
}

TEST_F(CurrentSlotInfoTest, SymbolicLinkNameCountsWhenPwdNamesTheSameDirectory) {
  fs::path real = tmp_.path() / "worktrees" / "plain";
  fs::create_directories(real);
  fs::path link = tmp_.path() / "tovan-slot-8";
  fs::create_directory_symlink(real, link);

  // The system reports the resolved directory, whose path ends in "plain". The slot name is found
  // in $PWD alone, which counts here because it leads to the same directory.
  enter(link, link.string());
  auto viaLink = currentSlotInfo();
  ASSERT_TRUE(viaLink.ok()) << viaLink.error().message();
  EXPECT_EQ(viaLink->name, "tovan-slot-8");
  EXPECT_EQ(viaLink->port, 20006);
}

TEST_F(CurrentSlotInfoTest, StalePwdIsIgnored) {
  fs::path slot = tmp_.path() / "tovan-slot-2";
  fs::path other = tmp_.path() / "elsewhere";
  fs::create_directories(slot);
  fs::create_directories(other);

  // $PWD names a slot, but the process is somewhere else.
  enter(other, slot.string());
  auto got = currentSlotInfo();
  ASSERT_FALSE(got.ok());
  // The system reports the working directory with its links resolved, so the expected path is made
  // canonical in case the temporary directory lies behind a link.
  EXPECT_EQ(got.error().message(),
            "not inside a tovan-slot-N worktree (current path: " + fs::canonical(other).string() + ")");

  // A relative $PWD is never trusted either.
  enter(slot, "tovan-slot-9");
  auto relative = currentSlotInfo();
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ(relative->name, "tovan-slot-2");
}

TEST_F(CurrentSlotInfoTest, RemovedWorkingDirectoryIsAnError) {
  fs::path gone = tmp_.path() / "tovan-slot-5";
  fs::create_directories(gone);
  enter(gone, "");
  // enter leaves $PWD set but empty; removing it covers the case where there is no such variable.
  env_.unset("PWD");
  // The directory is removed while the process is in it, so asking the system for the working
  // directory fails.
  fs::remove(gone);

  auto got = currentSlotInfo();
  ASSERT_FALSE(got.ok());
  // A match at position 0 means the message starts with this text. What follows is not compared.
  EXPECT_EQ(got.error().message().rfind("getting working directory: ", 0), 0u) << got.error().message();
}

std::vector<uint8_t> v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return {b, b + 4};
}

std::vector<uint8_t> v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return {b, b + 16};
}

// The interface flags decide before the address does: without IFF_UP, or with IFF_LOOPBACK, an
// entry is passed over.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoopback = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;

TEST(SelectLanIPTest, SkipsLoopbackDownAndPlainIPv6) {
  std::vector<InterfaceAddress> list = {
      {"lo", kLoopback, {}},
      {"eth0", kUp, {}},                          // link-layer entry
      {"lo", kLoopback, v4("127.0.0.1")},
      {"eth0", kUp, v6("fe80::1")},
      {"eth0", kUp, v6("2001:db8::5")},
      {"eth0", kUp, v4("127.0.0.2")},             // loopback address on a LAN interface
      {"eth0", kUp, v6("::ffff:127.0.0.9")},      // mapped loopback
      {"eth0", kUp, v4("192.168.1.20")},
  };
  // Only the last entry qualifies. The others fail on the loopback flag, on having no address, on
  // being plain IPv6, or on an address in 127/8, written directly or mapped.
  auto got = selectLanIP(list);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "192.168.1.20");
}

TEST(SelectLanIPTest, DownInterfaceIsNeverChosen) {
  std::vector<InterfaceAddress> list = {
      {"eth0", IFF_BROADCAST, v4("10.0.0.5")},  // administratively down
      {"wlan0", kUp, v4("10.1.0.7")},
  };
  // The first interface has a usable address but lacks IFF_UP, so the later one is chosen.
  auto got = selectLanIP(list);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "10.1.0.7");
}

TEST(SelectLanIPTest, InterfaceOrderDecidesBeforeAddressOrder) {
  // As getifaddrs lists them: every IPv4 entry before the IPv6 ones, so the
  // second interface's IPv4 address comes before the first one's mapped one.
  std::vector<InterfaceAddress> list = {
      {"eth0", kUp, {}},
      {"eth1", kUp, {}},
      {"eth1", kUp, v4("172.16.0.2")},
      {"eth0", kUp, v6("::ffff:203.0.113.9")},
  };
  // The entries without an address still count for the order: eth0 is seen first, so its address
  // wins although the one of eth1 stands earlier in the list.
  auto got = selectLanIP(list);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The mapped address comes back in dotted IPv4 form, without the "::ffff:" prefix.
  EXPECT_EQ(*got, "203.0.113.9");
}

TEST(SelectLanIPTest, NoUsableAddress) {
  const std::vector<std::vector<InterfaceAddress>> lists = {
      {},
      {{"lo", kLoopback, v4("127.0.0.1")}, {"lo", kLoopback, v6("::1")}},
      {{"eth0", kUp, v6("2001:db8::1")}, {"eth0", kUp, v6("::1")}, {"eth0", kUp, v4("127.1.2.3")}},
      {{"eth0", IFF_BROADCAST, v4("192.168.0.3")}},
      {{"eth0", kUp, {1, 2, 3}}},  // neither 4 nor 16 bytes
  };
  for (const auto& list : lists) {
    auto got = selectLanIP(list);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found");
  }
}

TEST(LanIPTest, HostAnswerIsUsableOrTheNoAddressError) {
  // The host's interfaces are whatever this machine has: either a dotted
  // IPv4 address outside 127/8, or the documented error.
  auto got = lanIP();
  // A machine without a network, such as a closed build container, takes this branch and still
  // passes.
  if (!got.ok()) {
    EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found");
    return;
  }
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, got->c_str(), &a), 1) << *got;
  EXPECT_NE(got->rfind("127.", 0), 0u) << *got;
}

}  // namespace
}  // namespace tovan
