#include "whatsnew/whatsnew.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testutil.h"
#include "base/text.h"

namespace qvl::whatsnew {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using V = std::vector<std::string>;

const Time kNow = Time::Date(2026, 3, 4, 5, 6, 7, 0, 3600);

V Names(const std::vector<Item>& items) {
  V out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

VirOzuravFacts Shield(bool supported, bool on) {
  return VirOzuravFacts{supported, on, {{"malware", "Malware", false}, {"ads", "Ads", true}, {"adult", "Adult", false}}};
}

TEST(Versions, ReachedAndHadAtStart) {
  struct {
    std::string a, b;
    bool reached, had;
  } cases[] = {
      {"v0.10.3", "v0.10.3", true, true},
      {"v0.10.5", "v0.10.3", true, true},
      {"v0.10.2", "v0.10.3", false, false},
      {"v0.10.3-beta.1", "v0.10.3", true, false},  // running a beta reaches the release's cards
      {"dev", "v0.10.3", true, false},             // a dev build has reached every card; no base had nothing
      {" 0.010.3+build ", "v0.10.3", true, true},  // lenient: no "v", leading zeros, build tag
      {"v0.10", "v0.10.3", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::reached(c.a, c.b), c.reached) << c.a;
    EXPECT_EQ(detail::hadAtStart(c.a, c.b), c.had) << c.a;
  }
  EXPECT_FALSE(detail::hadAtStart("v0.10.3-beta.2", "v0.10.3"));
  EXPECT_TRUE(detail::hadAtStart("v0.10.3-beta.10", "v0.10.3-beta.9"));
  EXPECT_FALSE(detail::hadAtStart("v0.10.3-beta.9", "v0.10.3-beta.10"));
  EXPECT_TRUE(detail::hadAtStart("v0.10.3-rc.1", "v0.10.3-beta.2"));  // compared as text
  EXPECT_EQ(detail::preTag("v1.2.3-beta.4+x-y"), "beta.4");
}

// Which cards are due and which are ruled out, from the file's state and the
// facts known now.
TEST(Cards, DueAndSkipped) {
  const UndoFacts undoOff{true, false}, undoOn{true, true};
  const auto off = Shield(true, false), on = Shield(true, true), none = Shield(false, false);
  struct {
    std::string name, version, base;
    V seen;
    const VirOzuravFacts* shield;
    const UndoFacts* undo;
    V due, skipped;
  } cases[] = {
      {"no facts", "v0.10.3", "", {}, nullptr, nullptr, {"app"}, {}},
      {"shield on, undo off", "v0.10.3", "", {}, &on, &undoOff, {"app", "undo"}, {"virozurav"}},
      {"shield unsupported", "v0.10.3", "", {}, &none, &undoOn, {"app"}, {"virozurav", "undo"}},
      {"shield off", "dev", "", {"app"}, &off, nullptr, {"virozurav"}, {}},
      {"base had them", "v0.10.5", "v0.10.3", {}, &off, &undoOff, {}, {}},
      {"base a beta", "v0.10.3", "v0.10.3-beta.2", {}, nullptr, nullptr, {"app"}, {}},
      {"too old", "v0.10.2", "", {}, &off, &undoOff, {}, {}},
      {"all seen", "v0.10.3", "", {"undo", "virozurav", "app"}, &off, &undoOff, {}, {}},
  };
  for (const auto& c : cases) {
    auto d = Due(c.version, c.shield, c.undo, c.base, c.seen, kNow);
    EXPECT_EQ(Names(d.due), c.due) << c.name;
    EXPECT_EQ(d.skipped, c.skipped) << c.name;
  }
  // The shield card offers malware and ads with the lists' labels, ticked.
  auto d = Due("v0.10.3", &off, nullptr, "", {"app"}, kNow);
  ASSERT_EQ(d.due.size(), 1u);
  EXPECT_EQ(ItemsJSON(d.due),
            R"([{"id":"virozurav","since":"v0.10.3","icon":"virozurav","color":"green","kicker":"New: VirOzurav",)"
            R"("title":"Block bad sites","text":"VirOzurav keeps every app on this PC away from sites on public block )"
            R"(lists. If QVL ever stops, your internet works as before. It stays off unless you turn it on.",)"
            R"("note":"More lists, such as telemetry, adult sites and gambling, are in Settings › VirOzurav.",)"
            R"("action":{"kind":"virozurav-list","arg":"on","label":"Turn on","done":"VirOzurav is on.",)"
            R"("choices":[{"id":"malware","label":"Malware","on":true},{"id":"ads","label":"Ads","on":true}]}}])");
  // The undo card opens a screen; the app card has points and neither button.
  auto all = Due("v0.10.3", nullptr, &undoOff, "", {}, kNow);
  const std::string text = ItemsJSON(all.due);
  EXPECT_NE(text.find(R"("open":{"screen":"settings","tab":"undo","label":"Open Settings › Undo"})"), std::string::npos);
  EXPECT_NE(text.find(R"("points":[{"icon":"home","title":"Home",)"), std::string::npos);
  EXPECT_EQ(ItemsJSON({}), "[]");
}

TEST(File, ReadMarkAndFresh) {
  TempDir tmp;
  const std::string f = tmp / "whats-new.json";
  // No file: nothing seen, and asking for cards without facts writes nothing.
  EXPECT_EQ(Names(cardAt(f, "v0.10.3", false, nullptr, nullptr, kNow)), V{"app"});
  EXPECT_NE(access(f.c_str(), F_OK), 0);
  // The welcome pending: no cards and no file activity.
  auto on = Shield(true, true);
  EXPECT_TRUE(cardAt(f, "v0.10.3", true, &on, nullptr, kNow).empty());
  EXPECT_NE(access(f.c_str(), F_OK), 0);
  // A skipped card is remembered; due cards are not.
  EXPECT_EQ(Names(cardAt(f, "v0.10.3", false, &on, nullptr, kNow)), V{"app"});
  EXPECT_EQ(ReadText(f), "{\"seen\":[\"virozurav\"],\"at\":\"2026-03-04T04:06:07Z\"}\n");
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Marking: unknown IDs alone and IDs already seen write nothing.
  const Time later = kNow.Add(std::chrono::hours(1));
  ASSERT_TRUE(MarkSeenAt(f, {"nonsense", "virozurav"}, later));
  EXPECT_EQ(LoadAt(f).At, kNow);
  ASSERT_TRUE(MarkSeenAt(f, {"undo", "app", "app"}, later));
  EXPECT_EQ(LoadAt(f).Seen, (V{"app", "virozurav", "undo"}));
  EXPECT_EQ(LoadAt(f).At, later);
  const std::string missing = tmp / "never.json";
  ASSERT_TRUE(MarkSeenAt(missing, {"nonsense"}, kNow));
  EXPECT_NE(access(missing.c_str(), F_OK), 0);

  // Reading keeps known IDs once, in built-in order, and the base.
  WriteText(f, R"({"base":"v0.10.3-beta.1","seen":["undo","x","app","undo"],"at":"2026-01-01T00:00:00Z"})");
  auto s = LoadAt(f);
  EXPECT_EQ(s.Base, "v0.10.3-beta.1");
  EXPECT_EQ(s.Seen, (V{"app", "undo"}));

  // A fresh install: every card seen, the version as base.
  ASSERT_TRUE(MarkFreshAt(f, "v0.11.0", kNow));
  EXPECT_EQ(ReadText(f), "{\"base\":\"v0.11.0\",\"seen\":[\"app\",\"virozurav\",\"undo\"],\"at\":\"2026-03-04T04:06:07Z\"}\n");
  ASSERT_TRUE(MarkFreshAt(f, "dev", kNow));
  EXPECT_EQ(LoadAt(f).Base, "");
}

// A damaged, oversized or linked file silences every card and is never
// rewritten by marking.
TEST(File, OddFilesSilenceTheCards) {
  TempDir tmp;
  const std::string good = tmp / "good.json";
  WriteText(good, R"({"seen":[]})");
  const std::string big = tmp / "big.json", broken = tmp / "broken.json", link = tmp / "link.json",
                    typed = tmp / "typed.json";
  WriteText(big, R"({"seen":[],"base":")" + std::string(16385 - 21, 'x') + "\"}");
  ASSERT_EQ(ReadText(big).size(), 16385u);
  WriteText(broken, "{\"seen\":");
  WriteText(typed, R"({"seen":"app"})");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_EQ(Names(cardAt(good, "v0.10.3", false, nullptr, nullptr, kNow)), V{"app"});
  for (const auto& f : {big, broken, link, typed}) {
    EXPECT_TRUE(cardAt(f, "v0.10.3", false, nullptr, nullptr, kNow).empty()) << f;
    const std::string before = ReadText(f);
    ASSERT_TRUE(MarkSeenAt(f, {"app"}, kNow));
    EXPECT_EQ(ReadText(f), before) << f;
  }
}

}  // namespace
}  // namespace qvl::whatsnew
