/*
 * Checks the resolver's decisions and replies, the tidying of upstream lists, and the reading of
 * scutil output. The resolver cases build raw DNS queries and inspect bytes of the replies, with
 * no network needed. The scutil cases parse a fixed listing directly, then go through the
 * process-wide reading that discovery and conflict detection share. Within a test the steps build
 * on one another: switches, pauses, counters and the cached reading carry over, so reordering them
 * changes the expected numbers.
 */
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "platform/platform.h"
#include "virozurav/internal.h"

namespace qvl::virozurav {
namespace {
using namespace detail;

// Builds one question behind a fixed 12-byte header: ID 0xABCD, recursion desired, question count
// 1. Each label is written as its length and then its bytes, so shop.test becomes 4 shop 4 test
// before the closing zero. A reply keeps the same header layout, so the tests read the response
// code from the low four bits of byte 3, the low byte of the answer count at 7 and that of the
// authority count at 9.
Bytes Query(std::string_view name, uint16_t type, uint16_t cls = kClassIN) {
  Bytes b = {0xAB, 0xCD, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view rest = name; !rest.empty();) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  b.insert(b.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(cls >> 8),
                     static_cast<uint8_t>(cls)});
  return b;
}

// The resolver's own answers come at once; with no upstream a forward is an
// immediate SERVFAIL.
Bytes Ask(Resolver& r, const Bytes& q) {
  // The one-byte filler tells a callback that never ran from one that delivered an empty reply,
  // which the short-packet check below relies on.
  Bytes got = {0xFF};
  r.Handle(std::make_shared<Context>(), q, false, [&](Bytes b) { got = std::move(b); });
  return got;
}

Set OneName(std::string_view name, uint8_t mask) { return Set({Fnv1a(name)}, {mask}); }

TEST(Resolver, LocalAnswersAndRules) {
  Resolver r{std::string(kShieldAddr)};
  // The mask 2 | 8 puts the name in two categories at once, so the counters can show which one a
  // block is booked under.
  r.SetSet(std::make_shared<const Set>(OneName("shop.test", 2 | 8)));
  // Off: the self-check still answers; the canary and listed names go on.
  Bytes self = Ask(r, Query(SelfCheckName, kTypeAAAA));
  EXPECT_EQ(self[7], 0);  // no answer
  EXPECT_EQ(self[9], 1);  // the SOA
  // With the SOA at the end of the reply, its last byte is the low byte of the SOA's minimum
  // field, which limits how long the empty answer may be cached: 5 seconds.
  EXPECT_EQ(self[self.size() - 1], 5);
  Bytes any = Ask(r, Query(SelfCheckName, kTypeANY));
  EXPECT_EQ(any[7], 1);
  EXPECT_EQ(Ask(r, Query(CanaryName, kTypeA))[3] & 0x0F, kServFail);  // forwarded, no upstream
  EXPECT_EQ(r.Decide("a.shop.test").reason, "off");

  r.SetOn(true);
  EXPECT_EQ(Ask(r, Query(CanaryName, kTypeA))[3] & 0x0F, kNXDomain);
  // Type 15 is MX. A blocked name gets an empty success with an SOA for this type too, not an
  // error code.
  Bytes mx = Ask(r, Query("a.shop.test", 15));
  EXPECT_EQ(mx[3] & 0x0F, kNoError);
  EXPECT_EQ(mx[9], 1);
  auto v = r.stats.Snapshot();
  EXPECT_EQ(v.Blocked["ads"], 1);  // the lowest of the mask's bits
  // The query was for a.shop.test, but the record holds the listed parent that matched.
  EXPECT_EQ(v.Recent.back().listed, "shop.test");
  // The name decides whatever the class: CH (3) and ANY (255) are blocked
  // too, with no address of the internet's class; other names go on.
  for (uint16_t cls : {uint16_t{3}, uint16_t{255}}) {
    for (uint16_t type : {kTypeA, kTypeAAAA, kTypeANY}) {
      Bytes b = Ask(r, Query("a.shop.test", type, cls));
      ASSERT_GE(b.size(), 12u);
      EXPECT_EQ(b[3] & 0x0F, kNoError) << cls << "/" << type;
      EXPECT_EQ(b[7], 0) << "no address record, class " << cls;
      EXPECT_EQ(b[9], 1) << "the SOA, class " << cls;
    }
  }
  // One MX query before the loop plus two classes times three types gives 7.
  EXPECT_EQ(r.stats.Snapshot().Blocked["ads"], 7);
  EXPECT_EQ(Ask(r, Query("version.bind", 16, 3))[3] & 0x0F, kServFail);  // not listed: forwarded, no upstream
  // Two forwards have failed so far: the canary while the resolver was off, and version.bind.
  EXPECT_EQ(r.stats.Snapshot().Failed, 2);

  // The allowed name sits below the listed shop.test and wins for its own subdomains too.
  r.SetAllow({"ok.shop.test"});
  EXPECT_EQ(r.Decide("x.ok.shop.test").reason, "allowed");
  // This name is neither in the set nor on the allow list, so the reason comes from the resolver's
  // own protection.
  EXPECT_EQ(r.Decide("captive.apple.com").reason, "protected");
  r.SetPausedUntil(Now().UnixSec() + 60);
  EXPECT_EQ(r.Decide("a.shop.test").reason, "paused");
  // A pause lifts blocking but leaves the self-check answering.
  EXPECT_EQ(Ask(r, Query(SelfCheckName, kTypeA))[7], 1);
  // An end time in the past ends the pause with no further call to SetOn.
  r.SetPausedUntil(Now().UnixSec() - 1);
  EXPECT_TRUE(r.Decide("a.shop.test").blocked);
  // Eleven bytes is one short of a DNS header, so the reply is empty. The next query has a whole
  // header but a question count of zero, and that earns a format error.
  EXPECT_TRUE(Ask(r, Bytes(11, 0)).empty());
  EXPECT_EQ(Ask(r, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})[3] & 0x0F, kFormErr);
}

TEST(Resolver, UpstreamsAreCleaned) {
  Resolver r{std::string(kShieldAddr)};
  auto a = [](const char* s) { return *ParseAddrPort(s); };
  r.SetUpstreams({a("127.113.118.108:5353"), a("0.0.0.0:53"), a("[::]:53"), a("[::ffff:192.0.2.1]:53"),
                  a("192.0.2.1:53"), a("192.0.2.2:53")},
                 {{"corp.test", {a("127.113.118.108:53")}}, {"vpn.test", {a("192.0.2.2:53"), a("192.0.2.9:53")}}});
  auto up = r.CurrentUpstreams();
  ASSERT_EQ(up->Default.size(), 2u);
  EXPECT_EQ(up->Default[0].String(), "192.0.2.1:53");
  ASSERT_EQ(up->ByDomain.size(), 1u);
  auto parts = up->forParts("a.vpn.test");
  EXPECT_EQ(parts.domain.size(), 2u);
  ASSERT_EQ(parts.rest.size(), 1u);  // the default that serves the domain is asked once
  EXPECT_EQ(parts.rest[0].String(), "192.0.2.1:53");
  EXPECT_EQ(a("[fe80::1%en0]:53").String(), "[fe80::1%en0]:53");
}

// Each block covers one case: a mapped duplicate and a zoned address, a domain needing
// normalization, multicast DNS, the program's own address, a port out of range, and a scoped
// resolver that must not supply defaults.
const char* kScutil = R"(DNS configuration

resolver #1
  search domain[0] : home.test
  nameserver[0] : ::ffff:192.0.2.1
  nameserver[1] : 192.0.2.1
  nameserver[2] : fe80::1%en0
  flags    : Request A records
  reach    : 0x00000002 (Reachable)

resolver #2
  domain   : Corp.Test.
  nameserver[0] : 10.0.0.53
  port     : 5353
  flags    : Supplemental, Request A records

resolver #3
  domain   : local
  options  : mdns
  port     : 5353

resolver #4
  nameserver[0] : 127.113.118.108
  flags    : Supplemental

resolver #5
  domain   : bad.test
  nameserver[0] : 10.0.0.1
  port     : 70000

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 192.0.2.99
  flags    : Scoped, Request A records
)";

TEST(Scutil, ParseAndDerive) {
  auto rs = parseScutilDNS(kScutil);
  // Numbering restarts in the scoped section, so resolvers are told apart by position: five from
  // the first section and one from the second.
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(rs[1].domain, "corp.test");
  EXPECT_TRUE(rs[5].scoped);
  auto d = macUpstreams(rs);
  ASSERT_EQ(d.Default.size(), 2u);
  EXPECT_EQ(d.Default[0].String(), "192.0.2.1:53");
  EXPECT_EQ(d.Default[1].String(), "[fe80::1%en0]:53");
  // The local domain is left out because its resolver is marked mdns.
  ASSERT_EQ(d.ByDomain.size(), 2u);
  EXPECT_EQ(d.ByDomain[0].Servers[0].String(), "10.0.0.53:5353");
  // Port 70000 is read as a number but lies outside the valid range, so the address falls back to
  // 53.
  EXPECT_EQ(d.ByDomain[1].Servers[0].String(), "10.0.0.1:53");
  // Resolver #4 is supplemental with no domain, which would count as a conflict if it did not list
  // the program's own address. Swapping its servers below turns it into one.
  EXPECT_EQ(macConflict(rs), "");
  rs[3].servers = {"10.8.0.1", "10.8.0.2"};
  EXPECT_EQ(macConflict(rs),
            "a VPN or another program already sends every name to its own DNS server (10.8.0.1, 10.8.0.2), so "
            "VirOzurav stands back");
  EXPECT_TRUE(parseScutilDNS("no resolvers here\n").empty());
  // The overlong line ends the reading, but the resolver opened before it is kept.
  EXPECT_TRUE(parseScutilDNS("resolver #1\n  nameserver[0] : " + std::string(70000, '1') + "\n").size() == 1);
}

// The stand-in renders the resolver file, and two readings within a second
// run it once.
TEST(Scutil, StandInAndCache) {
  const char* build = getenv("QVL_TEST_BUILD_DIR");
  if (!build) GTEST_SKIP() << "QVL_TEST_BUILD_DIR not set";
  testutil::TempDir d;
  testutil::WriteText(d / "resolv.conf", "search corp.test\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n");
  testutil::WriteText(d / "vpn.txt", "resolver #9\n  nameserver[0] : 10.8.0.1\n  flags    : Supplemental\n\n");
  setenv("QVL_RESOLV_CONF", (d / "resolv.conf").c_str(), 1);
  int runs = 0;
  Override prog(platform::Programs, std::map<std::string, std::string, std::less<>>{
                                        {"/usr/sbin/scutil", std::string(build) + "/tools/scutil/scutil"}});
  // Counts the launches and still performs them, so the cache can be judged by the number of runs.
  Override run(qvl::hooks::Run, [&](const Command& c) {
    ++runs;
    return RealRun(c);
  });
  ASSERT_TRUE(Supported());
  EXPECT_EQ(Unsupported(), "");
  (void)scutilDNS(true);
  auto up = Discover();
  ASSERT_TRUE(up);
  // The forced reading made the only run. Discover reused it, and Supported merely checks the
  // file's permissions.
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(up->Default.size(), 2u);
  EXPECT_EQ(up->Default[1].String(), "192.0.2.54:53");
  EXPECT_EQ(Conflict(), "");
  setenv("QVL_SCUTIL_FIXTURE", (d / "vpn.txt").c_str(), 1);
  (void)scutilDNS(true);
  // Without force the reading from a moment ago would be served again and the new fixture would go
  // unseen.
  EXPECT_EQ(runs, 2);
  EXPECT_NE(Conflict().find("(10.8.0.1)"), std::string::npos);
  // The environment belongs to the whole process, so both variables are cleared for later tests.
  unsetenv("QVL_SCUTIL_FIXTURE");
  unsetenv("QVL_RESOLV_CONF");
}

}  // namespace
}  // namespace qvl::virozurav
