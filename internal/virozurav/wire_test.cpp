/*
 * Checks the DNS byte code against hand-written messages, and the list of protected names. Query
 * builds the input; the tests then damage single bytes of it or pass it through reply, refuseWith
 * and truncate. Where the layout matters, whole messages are compared byte for byte. Only the last
 * test touches state that outlives a call, and it empties that again.
 */
#include <gtest/gtest.h>

#include "virozurav/virozurav.h"

namespace qvl::virozurav {
namespace {
using namespace detail;

// Builds a query with RD set, splitting the name at its dots. Label and name lengths aren't
// checked, so the tests can also build names that must be refused.
Bytes Query(std::string_view name, uint16_t type, uint16_t id = 0x1234, bool edns = false) {
  Bytes b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(edns ? 1 : 0)};
  size_t start = 0;
  std::string n(name);
  // The root name skips the loop and leaves just the closing zero byte.
  while (!n.empty() && start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), n.begin() + static_cast<ptrdiff_t>(start), n.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  b.insert(b.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  // An OPT record of 11 bytes: root name, type 41, a UDP size of 0x1000 = 4096, then zeros. Byte
  // 11 of the header counts it.
  if (edns) b.insert(b.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

TEST(Wire, ParseQuestion) {
  auto q = ParseQuestion(Query("Ads.Shop.TEST", kTypeA));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Name, "ads.shop.test");
  EXPECT_EQ(q->ID, 0x1234);
  EXPECT_TRUE(q->RD);
  // The name takes 1+3 + 1+4 + 1+4 + 1 = 15 bytes, type and class 4.
  EXPECT_EQ(q->End, 12u + 15 + 4);
  auto root = ParseQuestion(Query("", kTypeA));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "");

  Bytes two = Query("a.test", kTypeA);
  two[5] = 2;
  Bytes zero = Query("a.test", kTypeA);
  zero[5] = 0;
  Bytes ptr = Query("a.test", kTypeA);
  ptr[12] = 0xC0;
  Bytes runt = Query("a.test", kTypeA);
  // Cuts off the class, so the name still reads well but the fixed part is too short.
  runt.resize(runt.size() - 2);
  Bytes answer = Query("a.test", kTypeA);
  answer[2] |= 0x80;
  for (const Bytes& b : {two, zero, ptr, runt, answer, Query(std::string(64, 'a') + ".test", kTypeA)})
    EXPECT_FALSE(ParseQuestion(b));
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'a') + ".";
  long_name += "abc";  // 4*63 + 3 = 255 characters
  EXPECT_FALSE(ParseQuestion(Query(long_name, kTypeA)));
  // One character fewer gives 254, the longest name accepted.
  EXPECT_TRUE(ParseQuestion(Query(long_name.substr(1), kTypeA)));
}

TEST(Wire, ReplyBytes) {
  Bytes q = Query("X.test", kTypeA);
  auto pq = ParseQuestion(q);
  const uint8_t four[4] = {0, 0, 0, 0};
  Bytes a = reply(q, kNoError, View(four, 4), 60, *pq);
  Bytes want = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  want.insert(want.end(), q.begin() + 12, q.end());
  // Pointer to the name, type A, class IN, TTL 60, length 4, address 0.0.0.0.
  want.insert(want.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0});
  EXPECT_EQ(a, want);

  Bytes nx = reply(q, kNXDomain, {}, 60, *pq);
  Bytes soa = {0x12, 0x34, 0x81, 0x83, 0, 1, 0, 0, 0, 1, 0, 0};
  soa.insert(soa.end(), q.begin() + 12, q.end());
  // The numbers after the two names are 1, 3600 (0x0E10), 600 (0x0258), 86400 (0x015180) and the
  // TTL of 60.
  soa.insert(soa.end(), {0xC0, 0x0C, 0, 6, 0, 1, 0, 0, 0, 60, 0, 30, 3, 'q', 'v', 'l', 0, 3, 'q', 'v', 'l', 0,
                         0, 0, 0, 1, 0, 0, 0x0E, 0x10, 0, 0, 0x02, 0x58, 0, 1, 0x51, 0x80, 0, 0, 0, 60});
  EXPECT_EQ(nx, soa);
  EXPECT_EQ(nx[12 + 1], 'X');  // the query's own letter case
}

TEST(Wire, Refusals) {
  Bytes q = Query("a.test", kTypeA);
  EXPECT_TRUE(refuseWith(Bytes(11, 0), kServFail).empty());
  Bytes ans = q;
  ans[2] |= 0x80;
  EXPECT_TRUE(refuseWith(ans, kServFail).empty());
  Bytes op2 = q;
  op2[2] = 0x10 | 0x01;
  Bytes r = refuseWith(op2, kFormErr);
  // The code asked for was FORMERR, but another opcode turns it into NOTIMP (4); only the header
  // comes back.
  EXPECT_EQ(r, (Bytes{0x12, 0x34, 0x91, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes sf = refuseWith(q, kServFail);
  // A readable question is echoed and no record added, so the refusal is as long as the query.
  ASSERT_EQ(sf.size(), q.size());
  EXPECT_EQ(sf[3], 0x82);
  EXPECT_EQ(sf[9], 0);  // no SOA
}

TEST(Wire, SameQuestionAndTruncate) {
  Bytes q = Query("a.test", kTypeA);
  auto pq = ParseQuestion(q);
  Bytes a = reply(q, kNoError, {}, 60, *pq);
  EXPECT_TRUE(sameQuestion(a, *pq));
  Bytes other = reply(Query("a.test", kTypeAAAA), kNoError, {}, 60, *ParseQuestion(Query("a.test", kTypeAAAA)));
  EXPECT_FALSE(sameQuestion(other, *pq));
  EXPECT_FALSE(sameQuestion(q, *pq));  // QR clear
  Bytes t = truncate(a);
  EXPECT_EQ(t.size(), pq->End);
  EXPECT_TRUE(t[2] & 0x02);
  // The answer carried one SOA, so this count was 1 before the cut.
  EXPECT_EQ(t[9], 0);
  EXPECT_TRUE(hasEDNS(Query("a.test", kTypeA, 1, true)));
}

TEST(Wire, Protected) {
  EXPECT_EQ(BuiltinProtected().size(), kBuiltinProtected);
  EXPECT_TRUE(Protected("a.b.captive.apple.com").first);
  // A match must start at a label boundary; a shared ending isn't enough.
  EXPECT_FALSE(Protected("xcaptive.apple.com").first);
  // A URL, a host with a port and a plain host all come down to the same name, and the text that
  // is no host is dropped.
  Protect({"https://Alerts.Example.org/path?x", "alerts.example.org:443", "alerts.example.org", "not a host"});
  EXPECT_EQ(Protected("x.alerts.example.org"), (std::pair<bool, std::string>{true, "alerts.example.org"}));
  // The new list replaces the old one, so an empty list undoes the call above and leaves nothing
  // behind for other tests.
  Protect({});
  EXPECT_FALSE(Protected("x.alerts.example.org").first);
}

}  // namespace
}  // namespace qvl::virozurav
