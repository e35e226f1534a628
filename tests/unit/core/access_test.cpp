// Addresses, ranges, peer sets and access rules: what a server's access
// table compares a peer with.
#include <gtest/gtest.h>

#include "core/access_table.h"
#include "core/ip_address.h"
#include "core/peer_set.h"

namespace tovan {
namespace {

TEST(AddressRange, Contains) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits beyond the prefix are ignored
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/31", "192.0.2.1", true},
      {"192.0.2.0/31", "192.0.2.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // families never mix
      {"10.0.0.0/8", "::ffff:10.3.3.3", true},  // IPv4-mapped is IPv4
      {"::ffff:10.0.0.0/104", "10.3.3.3", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    auto range = AddressRange::parse(c.range);
    ASSERT_TRUE(range) << c.range;
    auto address = IpAddress::parse(c.address);
    // An address that does not parse counts as outside the range; the && also keeps it from being
    // dereferenced.
    EXPECT_EQ(address && range->contains(*address), c.in) << c.range << " " << c.address;
  }
}

TEST(AddressRange, ParseErrorsAndText) {
  // The mapped range with /95 is refused because it is shorter than the 96-bit mapped prefix and
  // so has no IPv4 equivalent.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "fd00::/129",
                          "host.example", "10.0.0.0/8/8", "::ffff:10.0.0.0/95", "fe80::1%eth0"}) {
    auto r = AddressRange::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "expected an IP address or CIDR range");
  }
  // The text is the normalised form: host bits are cleared, a single address carries no prefix
  // length and a mapped address prints as IPv4.
  EXPECT_EQ(AddressRange::parse("10.1.2.3/8")->text(), "10.0.0.0/8");
  EXPECT_EQ(AddressRange::parse("10.1.2.3")->text(), "10.1.2.3");
  EXPECT_EQ(AddressRange::parse("fd00::7/8")->text(), "fd00::/8");
  EXPECT_EQ(AddressRange::parse("::ffff:10.0.0.1")->text(), "10.0.0.1");

  // One bad entry fails the whole list, and the message quotes both the option and the entry at
  // fault.
  auto ranges = parseAddressRanges({"10.0.0.0/8", "nope"}, "--allow-from");
  ASSERT_FALSE(ranges);
  EXPECT_EQ(ranges.error().message(), "invalid --allow-from \"nope\": expected an IP address or CIDR range");
}

TEST(IpAddress, LoopbackAndThisMachine) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IpAddress::parse(a)->isLoopback()) << a;
    EXPECT_TRUE(isThisMachine(*IpAddress::parse(a))) << a;
  }
  for (const char* a : {"10.0.0.1", "::2", "::ffff:10.0.0.1", "0.0.0.0"}) EXPECT_FALSE(IpAddress::parse(a)->isLoopback()) << a;
  EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.1")->text(), "192.0.2.1");
  // TEST-NET-3 is never an address of a test machine.
  EXPECT_FALSE(isThisMachine(*IpAddress::parse("203.0.113.254")));
}

TEST(PeerSet, LoopbackRangesAndHosts) {
  PeerSet peers;
  EXPECT_FALSE(peers.contains("127.0.0.1"));  // empty admits nobody
  EXPECT_EQ(peers.describe(), "nowhere");
  // The label given with the ranges is what describe() and detail() print for them later.
  peers.addLoopback().addRanges("--allow-from", {*AddressRange::parse("198.51.100.0/24")});
  EXPECT_TRUE(peers.contains("127.0.0.1"));
  EXPECT_TRUE(peers.contains("::ffff:127.0.0.1"));
  EXPECT_TRUE(peers.contains("::1"));
  EXPECT_TRUE(peers.contains("198.51.100.77"));
  EXPECT_TRUE(peers.contains("::ffff:198.51.100.77"));
  EXPECT_FALSE(peers.contains("198.51.101.1"));
  EXPECT_FALSE(peers.contains(""));

  peers.addHost("the relay's host", "203.0.113.5");
  EXPECT_FALSE(peers.contains("203.0.113.5"));  // not looked up yet
  // addHost() only records the name; refresh() does the lookup and returns one error for each host
  // that failed, so an empty result means that all resolved.
  EXPECT_TRUE(peers.refresh().empty());
  EXPECT_TRUE(peers.contains("203.0.113.5"));
  EXPECT_FALSE(peers.contains("203.0.113.6"));
  EXPECT_EQ(peers.describe(), "loopback, the relay's host and --allow-from");
  // detail() adds to the labels what stands behind them: for a host the name as configured, then
  // the addresses found in parentheses.
  EXPECT_EQ(peers.detail(), "loopback, the relay's host 203.0.113.5 (203.0.113.5) and --allow-from 198.51.100.0/24");

  // A host that does not resolve is reported and admits nothing new.
  peers.addHost("the dispatcher's host", "no-such-host.invalid");
  auto errors = peers.refresh();
  ASSERT_EQ(errors.size(), 1u);
  // Only the start of the message is compared, since the rest is the resolver's own wording.
  EXPECT_EQ(errors[0].message().rfind("resolving no-such-host.invalid: ", 0), 0u) << errors[0].message();
  EXPECT_TRUE(peers.contains("203.0.113.5"));
}

TEST(PeerSet, AHostThatIsThisMachineAdmitsItsAddresses) {
  PeerSet peers;
  peers.addHost("the dispatcher's host", "127.0.0.1");
  ASSERT_TRUE(peers.refresh().empty());
  EXPECT_TRUE(peers.contains("127.0.0.1"));
  // A host that resolves to this machine stands for all of its addresses, because a local process
  // may connect from any of them.
  for (const auto& own : ownAddresses()) EXPECT_TRUE(peers.contains(own.text())) << own.text();
  EXPECT_FALSE(peers.contains("203.0.113.254"));
  EXPECT_EQ(peers.detail(), "the dispatcher's host 127.0.0.1 (this machine)");
}

TEST(AccessRules, AnyoneOnlyFromAndAnyOf) {
  auto loopback = std::make_shared<PeerSet>();
  loopback->addLoopback();
  ServerRequest local;
  local.remoteAddr = "127.0.0.1";
  ServerRequest far;
  far.remoteAddr = "192.0.2.9";
  // The headers claim loopback, yet the rule still refuses this request: the decision rests on
  // remoteAddr, not on what the client sends.
  far.headers = {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}};

  EXPECT_TRUE(anyone()(far).admitted);
  AccessRule rule = onlyFrom(loopback, "/pending");
  EXPECT_TRUE(rule(local).admitted);
  AccessVerdict refused = rule(far);
  EXPECT_FALSE(refused.admitted);
  EXPECT_EQ(refused.refusal, "/pending is only accepted from loopback");

  // A further condition joins with anyOf (a signed request, say).
  AccessRule signedRequest = [](const ServerRequest& r) {
    return r.header("X-Signed") == "yes" ? AccessVerdict::admit() : AccessVerdict::refuse("not signed");
  };
  AccessRule either = anyOf({signedRequest, rule});
  EXPECT_FALSE(either(far).admitted);
  // When all the rules refuse, the reason reported here is that of the last one in the list, not
  // "not signed" from the first.
  EXPECT_EQ(either(far).refusal, "/pending is only accepted from loopback");
  far.headers.push_back({"X-Signed", "yes"});
  EXPECT_TRUE(either(far).admitted);
  EXPECT_TRUE(either(local).admitted);

  AccessTable table;
  table.route("/pending", rule);
  local.path = "/pending";
  EXPECT_TRUE(table.check(local).admitted);
  // A path without a route is refused, so a new endpoint stays closed until a rule is added for
  // it.
  local.path = "/other";
  EXPECT_EQ(table.check(local).refusal, "forbidden");
}

// The line feed in the method becomes a question mark, so text from a request cannot start a
// second line.
TEST(AccessRules, TheRefusalLineKeepsToOneLine) {
  ServerRequest r;
  r.method = "PO\nST";
  r.path = "/wakeup";
  r.remoteAddr = "192.0.2.9";
  EXPECT_EQ(refusalLine(r, AccessVerdict::refuse("no")), "refusing PO?ST /wakeup from 192.0.2.9: no");
}

}  // namespace
}  // namespace tovan
