/*
 * Checks the shield's catalog, list parser, list files, index and statistics without any network.
 * Python scripts recompute hashes and take the list files apart on their own, so a mistake shared
 * by the writer and the reader here would still show. Tests that touch files first put a
 * ShieldFolder in place, which points the shield's directory at a temporary one; the statistics
 * test also runs on a fake clock, so that minutes and days pass at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/hooks.h"
#include "base/testutil.h"
#include "virozurav/internal.h"

namespace qvl::virozurav {
namespace {

// Runs a script with one argument and returns what it printed. A failed assert in the script ends
// Python with a non-zero status, which fails the test here with Python's error text; the output is
// still returned, so the caller goes on.
std::string Py(const std::string& script, const std::string& arg = "") {
  testutil::TempDir d;
  testutil::WriteText(d / "s.py", script);
  auto out = Run(Command{.argv = {"/usr/bin/python3", d / "s.py", arg}, .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

// The order of the members matters: the override is built after the directory it points to and
// destroyed before it. The lambda holds `this`, so an object must stay where it was made.
struct ShieldFolder {
  testutil::TempDir dir;
  Override<decltype(hooks::ShieldDir)> o{hooks::ShieldDir, [this] { return dir / "virozurav"; }};
};

TEST(Catalog, ParseCategories) {
  using V = std::vector<std::string>;
  struct Case {
    std::string words;
    V want;
  };
  // The answer comes in the catalog's order, not the order typed: "ads, malware,ads," gives
  // malware, then ads, with the repeat and the empty last piece dropped. "on" stands for those
  // same two.
  for (const auto& c : std::vector<Case>{{" ON ", {"malware", "ads"}},
                                         {"none", {}},
                                         {"", {}},
                                         {"all", {"malware", "ads", "telemetry", "adult", "gambling", "social", "piracy", "bypass"}},
                                         {"ads, malware,ads,", {"malware", "ads"}},
                                         {"Gambling", {"gambling"}}}) {
    auto got = ParseCategories(c.words);
    ASSERT_TRUE(got) << c.words;
    EXPECT_EQ(*got, c.want) << c.words;
  }
  // "all" is accepted only alone; inside a list it is looked up like an ordinary name and not
  // found.
  auto bad = ParseCategories("malware,all");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "no VirOzurav list called \"all\" (there are: malware, ads, telemetry, adult, gambling, social, piracy, bypass)");
  // A long unknown word is cut to 40 characters and an ellipsis in the message.
  auto longer = ParseCategories(std::string(50, 'x'));
  ASSERT_FALSE(longer);
  EXPECT_NE(longer.error().Text().find("\"" + std::string(40, 'x') + "…\""), std::string::npos);
  std::vector<std::string> ids;
  for (const Source* s : Sources({"ads", "malware"})) ids.push_back(s->ID);
  // Sources, unlike ParseCategories, keeps the order it was asked in: the two lists of ads come
  // before those of malware.
  EXPECT_EQ(ids, (V{"pellwin-multi", "pellwin-popupads", "pellwin-tif", "pellwin-fake"}));
  EXPECT_EQ(NormalizeCategories({"bypass", "x", "malware", "bypass"}), (V{"malware", "bypass"}));
  EXPECT_NE(CategoryByID("malware")->SaysHere(), CategoryByID("malware")->Says);
  EXPECT_EQ(CategoryByID("ads")->SaysHere(), CategoryByID("ads")->Says);
  size_t sources = 0;
  for (const auto& c : AllCategories()) sources += c.Sources.size();
  EXPECT_EQ(sources, 14u);
  EXPECT_EQ(AllCategories()[0].Sources[0].Name, "Pellwin Threat Intelligence Feeds");
}

TEST(Catalog, ParseSite) {
  // Scheme, port, path and query are dropped and the case is lowered, so a pasted address works as
  // well as a bare name.
  auto s = ParseSite(" HTTPS://Www.Shop.Test:8443/a/b?c=d ");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "www.shop.test");
  EXPECT_EQ(*ParseSite("*.shop.test."), "shop.test");
  auto bad = ParseSite(std::string(50, '!'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"" + std::string(40, '!') + "…\" isn't a site's name (like example.com)");
}

TEST(Lists, LineNames) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  // Three outcomes are told apart: a name, an empty string for a line that is fine but names
  // nothing to block (localhost in a hosts file), and nullopt for a line that isn't a name.
  // ParseList counts only the last as invalid. The long case has labels of 63, 63, 63 and 62
  // characters, each allowed; with the three dots it comes to 254, one over the limit for a whole
  // name.
  for (const auto& c : std::vector<Case>{{"||Ads.Shop.test^", "ads.shop.test"},
                                         {"*.shop.test", "shop.test"},
                                         {"shop.test.", "shop.test"},
                                         {"shop.test # note", "shop.test"},
                                         {"0.0.0.0 localhost", ""},
                                         {"127.0.0.1\tbroadcasthost", ""},
                                         {"0.0.0.0 ads.shop.test extra", "ads.shop.test"},
                                         {"::1 ads.shop.test", std::nullopt},
                                         {"com", std::nullopt},
                                         {"1.2.3.4", std::nullopt},
                                         {"-a.shop.test", std::nullopt},
                                         {"a-.shop.test", std::nullopt},
                                         {"a..shop.test", std::nullopt},
                                         {std::string(64, 'a') + ".test", std::nullopt},
                                         {std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, "."), std::nullopt},
                                         {"a_b.shop.test", "a_b.shop.test"},
                                         {"xn--abc.test", "xn--abc.test"}})
    EXPECT_EQ(detail::lineName(c.line), c.want) << c.line;
}

// Makes n name lines in all, `invalid` of them bad. The two header lines are comments and don't
// enter the parser's ratio.
std::string Names(int n, int invalid) {
  std::string t = "# Title\n# Version: 2024.01\n";
  for (int i = 0; i < n - invalid; ++i) t += "n" + std::to_string(i) + ".shop.test\n";
  for (int i = 0; i < invalid; ++i) t += "bad..name\n";
  return t;
}

TEST(Lists, ParseList) {
  // Right at the limit: 2 bad lines * 50 = 100 isn't more than 100 lines, while 3 * 50 = 150 is.
  auto ok = ParseList(Names(100, 2), 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Version, "2024.01");
  EXPECT_EQ(ok->Hashes.size(), 98u);
  EXPECT_EQ(ok->TLDs["test"], 98);
  auto bad = ParseList(Names(100, 3), 1000);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), errRefused));
  EXPECT_EQ(bad.error().Text(), "the list is refused: 3 of its 100 lines aren't names");

  // Only the critical name itself is refused. A name below it is accepted, since blocking
  // x.github.com leaves github.com reachable.
  auto crit = ParseList("a.test\ngithub.com\n", 10);
  ASSERT_FALSE(crit);
  EXPECT_EQ(crit.error().Text(), "the list is refused: it would block github.com (GitHub)");
  EXPECT_TRUE(ParseList("a.test\nx.github.com\n", 10));

  // Covers four things at once: suffixes are counted but not stored, a carriage return is trimmed,
  // a last line without a newline still counts, and the two equal names leave one hash.
  auto sfx = ParseList("co.uk\nblogspot.com\nshop.test\r\nshop.test", 10);
  ASSERT_TRUE(sfx);
  EXPECT_EQ(sfx->Suffixes, 2);
  EXPECT_EQ(sfx->Invalid, 0);
  EXPECT_EQ(sfx->Hashes.size(), 1u);

  // Eleven lines but only 7 different names: the limit of 10 applies to lines taken, before
  // duplicates go.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += (i < 5 ? "same.test\n" : "n" + std::to_string(i) + ".test\n");
  auto many = ParseList(eleven, 10);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "the list is refused: more than 10 names");

  // '#' and 65534 letters make 65535 bytes, the longest line allowed. The carriage return in the
  // next case is part of the line and makes it 65536.
  EXPECT_TRUE(ParseList("#" + std::string(65534, 'a') + "\n", 10));
  auto longLine = ParseList("#" + std::string(65534, 'a') + "\r\n", 10);
  ASSERT_FALSE(longLine);
  EXPECT_TRUE(Is(longLine.error(), errRefused));

  // A reader's failure is passed on as it is, not as a refusal, so callers can tell a broken read
  // from a bad list.
  auto broken = ParseList([](char*, size_t) -> Result<size_t> { return Fail("read failed"); }, 10);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(Is(broken.error(), errRefused));
  EXPECT_EQ(broken.error().Text(), "read failed");
}

TEST(Lists, HashesMatchPythonAndSuffixesMatchPsl) {
  const std::vector<std::string> names = {"shop.test", "ads.example.com", "a_b.c-d.org", "co.uk", "blogspot.com",
                                          "github.io", "foo.ck", "www.ck", "kawasaki.jp", "city.kawasaki.jp", "com"};
  std::string arg;
  for (const auto& n : names) arg += n + " ";
  const std::string out = Py(R"(import sys, subprocess
for n in sys.argv[1].split():
    h = 0xcbf29ce484222325
    for b in n.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    r = subprocess.run(["/usr/bin/psl", "--is-public-suffix", n], capture_output=True, text=True).stdout
    print(n, h, 1 if r.strip().endswith(": 1") else 0)
)", arg);
  std::istringstream in(out);
  std::string n;
  uint64_t h;
  int suffix;
  int seen = 0;
  while (in >> n >> h >> suffix) {
    ++seen;
    EXPECT_EQ(Fnv1a(n), h) << n;
    auto l = ParseList(n + "\n", 10);
    // Must come before the ASSERT: a list whose single line isn't a name is refused, as 1 * 50 >
    // 1, and has no suffix count to compare.
    if (!ValidName(n)) continue;
    ASSERT_TRUE(l) << n;
    EXPECT_EQ(l->Suffixes, suffix) << n;
  }
  EXPECT_EQ(seen, static_cast<int>(names.size()));
}

TEST(Lists, LookupWalksParentsNeverTheTopLabel) {
  std::vector<uint64_t> h = {Fnv1a("shop.test"), Fnv1a("test"), Fnv1a("single")};
  std::vector<uint8_t> m = {1 | 8, 2, 2};
  // Sorts positions rather than hashes, so that each mask stays beside its own hash once both are
  // put in hash order.
  std::vector<size_t> idx = {0, 1, 2};
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return h[a] < h[b]; });
  std::vector<uint64_t> hs;
  std::vector<uint8_t> ms;
  for (size_t i : idx) hs.push_back(h[i]), ms.push_back(m[i]);
  Set s(hs, ms);
  // Two labels are stripped before shop.test matches, and its mask comes back whole: 1 | 8 = 9.
  // "test" and "single" are in the set as well, yet neither is found, because the last label alone
  // is never looked up.
  auto hit = s.Lookup("a.b.shop.test");
  EXPECT_EQ(hit.mask, 9);
  EXPECT_EQ(hit.listed, "shop.test");
  EXPECT_EQ(s.Lookup("other.test").mask, 0);
  EXPECT_EQ(s.Lookup("single").mask, 0);
  EXPECT_EQ(Set().Lookup("shop.test").mask, 0);
}

TEST(Store, ListFilesRoundTripAndPythonReadsThem) {
  ShieldFolder f;
  auto l = ParseList("b.test\na.test\nc.test\n", 10);
  ASSERT_TRUE(l);
  ASSERT_TRUE(SaveList("pellwin-tif", l->Hashes));
  ASSERT_TRUE(SaveList("pellwin-multi", ParseList("a.test\nd.test\n", 10)->Hashes));
  // The layout, read independently: 8 bytes of magic, a little-endian 64-bit count, the hashes in
  // ascending order, then the SHA-256 of all that precedes it. Three names make 48 + 8 * 3 = 72
  // bytes.
  const std::string out = Py(R"(import sys, struct, hashlib
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"QVLNS1\n\0"
n, = struct.unpack("<Q", d[8:16])
assert len(d) == 48 + 8 * n
hs = struct.unpack("<%dQ" % n, d[16:16 + 8 * n])
assert list(hs) == sorted(set(hs))
assert hashlib.sha256(d[:-32]).digest() == d[-32:]
print(n)
)", listFile("pellwin-tif"));
  EXPECT_EQ(out, "3\n");
  struct stat st{};
  ASSERT_EQ(stat(ShieldDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(HaveList("pellwin-tif"));
  // Four different names remain from the five stored. a.test is in a list of each category, so its
  // mask is 1 | 2 = 3; d.test is only in the ads list and gets 2.
  auto loaded = LoadSet({"malware", "ads"});
  EXPECT_EQ(loaded.missing, (std::vector<std::string>{"pellwin-fake", "pellwin-popupads"}));
  EXPECT_EQ(loaded.set.Len(), 4u);
  EXPECT_EQ(loaded.set.Lookup("x.a.test").mask, 3);
  EXPECT_EQ(loaded.set.Lookup("x.d.test").mask, 2);
}

// Every kind of damage: the list is refused whole, and LoadSet keeps the
// other list.
TEST(Store, DamagedFilesAreRefusedWhole) {
  ShieldFolder f;
  std::vector<uint64_t> hashes;
  for (int i = 0; i < 20000; ++i) hashes.push_back(Fnv1a("n" + std::to_string(i) + ".test"));
  std::sort(hashes.begin(), hashes.end());
  ASSERT_TRUE(SaveList("pellwin-multi", {Fnv1a("ads.test")}));
  ASSERT_TRUE(SaveList("pellwin-tif", hashes));
  const std::string good = testutil::ReadText(listFile("pellwin-tif"));

  // An empty list is a valid file of 48 bytes, header and checksum only. That is why the first
  // damage case has 47.
  ASSERT_TRUE(SaveList("pellwin-fake", {}));
  EXPECT_EQ(testutil::ReadText(listFile("pellwin-fake")).size(), 48u);
  EXPECT_TRUE(HaveList("pellwin-fake"));

  std::vector<std::pair<std::string, std::string>> damage = {
      {"47 bytes", good.substr(0, 47)},
      {"count disagrees", [&] { auto s = good; s[8] ^= 1; return s; }()},
      {"magic", [&] { auto s = good; s[0] = 'X'; return s; }()},
      {"descending", [&] { auto s = good; std::swap_ranges(s.begin() + 16, s.begin() + 24, s.begin() + 24); return s; }()},
      {"flipped bit late", [&] { auto s = good; s[good.size() - 100] ^= 0x10; return s; }()},
      {"flipped sum", [&] { auto s = good; s[good.size() - 1] ^= 1; return s; }()},
      {"odd size", good + "x"},
  };
  for (const auto& [what, bytes] : damage) {
    testutil::WriteText(listFile("pellwin-tif"), bytes);
    EXPECT_FALSE(HaveList("pellwin-tif")) << what;
    auto loaded = LoadSet({"malware", "ads"});
    // The one name left is ads.test. pellwin-fake isn't reported missing, because an empty list is
    // still a list that is there.
    EXPECT_EQ(loaded.set.Len(), 1u) << what;
    EXPECT_EQ(loaded.missing, (std::vector<std::string>{"pellwin-tif", "pellwin-popupads"})) << what;
  }
  // Equal neighbours are not damage.
  ASSERT_TRUE(SaveList("pellwin-tif", {1, 1, 2}));
  EXPECT_TRUE(HaveList("pellwin-tif"));
}

TEST(Store, StampIndexAndTLDs) {
  ShieldFolder f;
  EXPECT_EQ(ListsStamp({"malware"}), "");
  ASSERT_TRUE(SaveList("pellwin-tif", {1, 2}));
  const std::string a = ListsStamp({"malware"});
  // Both files are 64 bytes long, so the stamp can't rest on size alone.
  ASSERT_TRUE(SaveList("pellwin-tif", {1, 3}));
  EXPECT_NE(ListsStamp({"malware"}), a);

  // Higher counts first; equal counts go by name, so the ranking is repeatable.
  EXPECT_EQ(rankTLDs({{"a", 5}, {"b", 7}, {"c", 5}}), (std::vector<std::string>{"b", "a", "c"}));
  SourceState s;
  s.Count = 7;
  s.Fetched = Time::Date(2024, 5, 1, 10, 0, 0, 5, 3600);
  s.TLDs = {{"com", 3}, {"local", 2}, {"123", 1}, {"onion", 1}};
  s.TLDOthers = 4;
  ASSERT_TRUE(SaveIndex({{"pellwin-tif", s}}));
  EXPECT_EQ(testutil::ReadText(IndexFile()),
            "{\n  \"sources\": {\n    \"pellwin-tif\": {\n      \"count\": 7,\n      \"fetched\": "
            "\"2024-05-01T10:00:00.000000005+01:00\",\n      \"lastTry\": \"0001-01-01T00:00:00Z\",\n      \"tlds\": "
            "{\n        \"123\": 1,\n        \"com\": 3,\n        \"local\": 2,\n        \"onion\": 1\n      },\n      "
            "\"tldOthers\": 4\n    }\n  }\n}");
  auto back = LoadIndex();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["pellwin-tif"].Count, 7);
  // Only com can be routed: local, 123 and onion are left out of the labels, yet still count in
  // the total, 3 + 2 + 1 + 1 + 4 = 11.
  auto r = RouteTLDs({"malware"}, 240);
  EXPECT_EQ(r.labels, (std::vector<std::string>{"com"}));
  EXPECT_EQ(r.covered, 3);
  EXPECT_EQ(r.total, 11);
  testutil::WriteText(IndexFile(), "{\"sources\": null}");
  EXPECT_TRUE(LoadIndex().empty());

  std::vector<std::string> many;
  for (int i = 300; i > 0; --i) many.push_back("t" + std::to_string(i));
  // 300 labels are cut to 240 and sorted. t300 was given first, so it must survive the cut.
  SetRouteTLDs(many);
  auto cur = CurrentRouteTLDs();
  EXPECT_EQ(cur->size(), 240u);
  EXPECT_TRUE(std::is_sorted(cur->begin(), cur->end()));
  EXPECT_EQ(std::count(cur->begin(), cur->end(), "t300"), 1);
}

TEST(Stats, CoalescingRollingAndTheFile) {
  testutil::FakeClock clock(Time::Date(2024, 5, 1, 12, 0, 0));
  ShieldFolder f;
  Stats s;
  for (int i = 0; i < 6; ++i) s.Block("Ads.Shop.test", "shop.test", "ads");
  auto v = s.Snapshot();
  ASSERT_EQ(v.Recent.size(), 1u);
  EXPECT_EQ(v.Recent[0].count, 6);
  EXPECT_EQ(v.Recent[0].name, "ads.shop.test");
  // Past a minute, the same name starts a new entry instead of raising the old one's count. With
  // the five names after it and the last repeat, that makes 1 + 1 + 5 + 1 = 8 entries for 13
  // blocks.
  clock.now = clock.now.Add(std::chrono::seconds(61));
  s.Block("ads.shop.test", "ads.shop.test", "ads");
  for (int i = 0; i < 5; ++i) s.Block("n" + std::to_string(i) + ".test", "", "malware");
  s.Block("ads.shop.test", "", "ads");  // sixth from the end: a new entry
  v = s.Snapshot();
  EXPECT_EQ(v.Recent.size(), 8u);
  EXPECT_EQ(v.Recent[1].listed, "");
  EXPECT_EQ(v.BlockedTotal, 13);
  for (int i = 0; i < 60; ++i) s.Block("x" + std::to_string(i) + ".test", "", "ads");
  EXPECT_EQ(s.Snapshot().Recent.size(), 50u);
  // Each byte outside the allowed set becomes one '?', so the two-byte é gives two. Names are cut
  // at 253.
  EXPECT_EQ(SafeName("A B\xC3\xA9" + std::string(300, 'z')).substr(0, 5), "a?b??");
  EXPECT_EQ(SafeName(std::string(300, 'z')).size(), 253u);

  s.Forwarded(std::chrono::microseconds(12500), true);
  s.Forwarded(std::chrono::microseconds(12500), true);
  s.Forwarded(std::chrono::microseconds(12500), true);
  s.Forwarded(std::chrono::microseconds(12500), true);
  // The failure is counted, but its zero duration must not pull down the mean, which stays at 12.5
  // ms.
  s.Forwarded({}, false);
  ASSERT_TRUE(s.TakeDirty());
  // TakeDirty clears the mark as it reads it, so one change leads to one save.
  EXPECT_FALSE(s.TakeDirty());
  ASSERT_TRUE(SaveStats(s.Snapshot()));
  struct stat st{};
  ASSERT_EQ(stat(StatsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ShieldDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = testutil::ReadText(StatsFile());
  EXPECT_TRUE(text.starts_with("{\"day\":\"" + today() + "\",\"blocked\":{\"ads\":68,\"malware\":5},\"blockedTotal\":73,")) << text;
  EXPECT_NE(text.find("\"answered\":4,\"failed\":1,\"upstreamAvgMs\":12.5,\"recent\":[{\"time\":"), std::string::npos);

  Stats back;
  back.Restore(LoadStats());
  auto bv = back.Snapshot();
  EXPECT_EQ(bv.Answered, 4);
  EXPECT_DOUBLE_EQ(bv.UpstreamAvgMs, 12.5);
  EXPECT_EQ(bv.Recent.size(), 50u);
  EXPECT_FALSE(back.TakeDirty());

  // A new day clears the counters but keeps the recent entries, and the change of day alone
  // doesn't ask for a save.
  clock.now = clock.now.Add(std::chrono::hours(24));
  auto next = back.Snapshot();
  EXPECT_EQ(next.Answered, 0);
  EXPECT_TRUE(next.Blocked.empty());
  EXPECT_EQ(next.Recent.size(), 50u);
  EXPECT_FALSE(back.TakeDirty());
  EXPECT_EQ(bv.BlockedToday(), 0);  // yesterday's view
  Stats fresh;
  // Restoring yesterday's figures brings back the recent entries only.
  fresh.Restore(bv);
  EXPECT_EQ(fresh.Snapshot().Answered, 0);
  EXPECT_EQ(fresh.Snapshot().Recent.size(), 50u);
}

}  // namespace
}  // namespace qvl::virozurav
