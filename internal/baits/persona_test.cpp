/*
 * Checks the random helpers, the drawing and restoring of personas, and the password and seed
 * words. Scripted bytes pin down exactly what rint returns and how much it draws, while large
 * random samples check ranges and show that table entries and password forms all turn up. Personas
 * are followed from a draw into a string map and back. expectDrawnPersona holds the rules for a
 * fresh person and serves both the drawing test and the fallback test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <set>

#include "baits/baits.h"
#include "baits/content.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::baits {
namespace {

// Hands out the given bytes in order, then zeros, and counts what was asked.
struct ScriptedRandom {
  std::deque<uint8_t> bytes;
  // Counts bytes, not calls, and includes the zeros handed out after the script has run dry.
  size_t asked = 0;
  void operator()(std::span<uint8_t> out) {
    for (auto& b : out) {
      ++asked;
      b = bytes.empty() ? 0 : bytes.front();
      if (!bytes.empty()) bytes.pop_front();
    }
  }
};

// Whole-text match; the groups go to the given strings.
template <class... S>
bool matches(const std::string& text, const char* pattern, S*... groups) {
  // The groups are written only on a match, so on a mismatch the caller's strings keep their old
  // contents. The pattern needs at least as many groups as strings passed.
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return false;
  // Group 0 is the whole text, so the captures start at 1; the fold below fills the strings from
  // left to right.
  size_t i = 1;
  ((*groups = m[i++].str()), ...);
  return true;
}

TEST(Random, RintRejectsInsteadOfFolding) {
  struct Case {
    int64_t n;
    std::deque<uint8_t> bytes;
    int64_t want;
    // Bytes drawn in total, which exposes the retries: 257 needs two bytes a round, so one
    // rejected round and one accepted round make 4.
    size_t asked;
  } cases[] = {
      {1, {0xFF}, 0, 0},        // nothing to draw
      {3, {0x03, 0x02}, 2, 2},  // 3 is past 2: drawn again, not folded to 0
      {3, {0xFE}, 2, 1},        // only the bits needed count
      {256, {0xFF}, 255, 1},
      {257, {0x01, 0x01, 0x01, 0x00}, 256, 4},  // 257 rejected
      {1000, {0x03, 0xE7}, 999, 2},
      {1000, {0x03, 0xE8, 0x00, 0x07}, 7, 4},
  };
  for (auto& c : cases) {
    ScriptedRandom src{c.bytes};
    // std::ref passes src itself instead of a copy, so its count can be read after the draw.
    Override guard(hooks::RandomBytes, std::ref(src));
    EXPECT_EQ(rint(c.n), c.want) << c.n;
    EXPECT_EQ(src.asked, c.asked) << c.n;
  }
}

TEST(Random, RintIsUniform) {
  // 30,000 draws over 3 values: each count lies within 5 % of 10,000 with
  // overwhelming probability; a folded draw would still pass, the scripted
  // test above catches that.
  int counts[3] = {};
  for (int i = 0; i < 30000; ++i) ++counts[rint(3)];
  // A count has a standard deviation of about 82 (the root of 30000 * 1/3 * 2/3), so 500 is
  // roughly six of them.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  for (int i = 0; i < 200; ++i) {
    // A bound this large needs 60 bits, which makes rint fill all eight bytes of its buffer.
    const int64_t v = rint(899999999999999999LL);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 899999999999999999LL);
  }
  const std::string s = randAlnum(500, kBase58);
  EXPECT_EQ(s.size(), 500u);
  EXPECT_EQ(s.find_first_not_of(kBase58), std::string::npos);
  EXPECT_EQ(randBytes(33).size(), 33u);
}

void expectDrawnPersona(const Gen& g) {
  std::string first, last, yy, domain;
  EXPECT_GE(g.Year, 1980);
  EXPECT_LE(g.Year, 1999);
  EXPECT_FALSE(g.First.empty());
  EXPECT_FALSE(g.Last.empty());
  // No zero padding is needed in the expected name, because a drawn year ends in 80 to 99.
  EXPECT_EQ(g.User, ToLower(g.First.substr(0, 1) + g.Last) + std::to_string(g.Year % 100)) << g.User;
  EXPECT_TRUE(matches(g.User, "[a-z]+(8\\d|9\\d)")) << g.User;
  // Despite its name, yy receives the full four-digit year; only the user name has the short form.
  EXPECT_TRUE(matches(g.Email, "([a-z]+)\\.([a-z]+)(\\d{4})@([a-z.]+)", &first, &last, &yy, &domain)) << g.Email;
  EXPECT_EQ(first, ToLower(g.First));
  EXPECT_EQ(last, ToLower(g.Last));
  EXPECT_EQ(yy, std::to_string(g.Year));
  EXPECT_TRUE(g.Canary.empty());
}

TEST(Persona, NewGenDrawsOneConsistentPerson) {
  std::set<std::string> firsts, lasts, domains;
  // With 400 draws the chance of missing even one of the 15 given names is far below one in a
  // billion, so the exact counts below are stable.
  for (int i = 0; i < 400; ++i) {
    const Gen g = NewGen();
    expectDrawnPersona(g);
    firsts.insert(g.First);
    lasts.insert(g.Last);
    domains.insert(g.Email.substr(g.Email.find('@') + 1));
  }
  EXPECT_EQ(firsts.size(), 15u);
  EXPECT_EQ(lasts.size(), 14u);
  EXPECT_EQ(domains.size(), 5u);
}

TEST(Persona, StoredPersonaAndFallBacks) {
  using M = std::map<std::string, std::string>;
  const M full = {{"first", "Ann"}, {"last", "Lee"}, {"email", "ann@x"}, {"user", "alee90"}, {"year", "1990"}};
  // A persona without "first" is a fresh draw.
  for (const M& m : {M{}, M{{"last", "Lee"}, {"year", "1990"}, {"user", "alee90"}}})
    expectDrawnPersona(GenFromPersona(m));

  struct Case {
    M stored;
    const char* first;
    const char* last;
    const char* email;
    const char* user;
    int year;  // 0: any drawn year
  } cases[] = {
      {full, "Ann", "Lee", "ann@x", "alee90", 1990},
      {{{"first", ""}}, "", "", "", "", 0},
      {{{"first", "Ann"}, {"year", "soon"}}, "Ann", "", "", "", 0},
      {{{"first", "Ann"}, {"year", ""}}, "Ann", "", "", "", 0},
      {{{"first", "Ann"}, {"year", "  1985"}}, "Ann", "", "", "", 1985},
      {{{"first", "Ann"}, {"year", "+1984"}}, "Ann", "", "", "", 1984},
      {{{"first", "Ann"}, {"year", "1983 or so"}}, "Ann", "", "", "", 1983},
      {{{"first", "Ann"}, {"year", "-7"}}, "Ann", "", "", "", -7},
      {{{"first", "Ann"}, {"year", "99999999999999999999"}}, "Ann", "", "", "", 0},
      {{{"first", "Ann"}, {"year", "\n1985"}}, "Ann", "", "", "", 0},
  };
  for (const auto& c : cases) {
    const Gen g = GenFromPersona(c.stored);
    SCOPED_TRACE(c.stored.contains("year") ? c.stored.at("year") : "(no year)");
    EXPECT_EQ(g.First, c.first);
    EXPECT_EQ(g.Last, c.last);
    EXPECT_EQ(g.Email, c.email);
    EXPECT_EQ(g.User, c.user);
    // An unreadable stored year leaves the freshly drawn one in place, so only its range can be
    // checked.
    if (c.year != 0) {
      EXPECT_EQ(g.Year, c.year);
    } else {
      EXPECT_GE(g.Year, 1980);
      EXPECT_LE(g.Year, 1999);
    }
    EXPECT_TRUE(g.Canary.empty());
  }

  // This holds because "1990" is already in the form std::to_string prints; a stored "+1990" would
  // come back without its sign.
  EXPECT_EQ(GenFromPersona(full).Persona(), full);
  for (int i = 0; i < 20; ++i) {
    Gen g = NewGen();
    g.Canary["web"]["url"] = "https://example.test/x";
    const auto stored = g.Persona();
    EXPECT_EQ(stored.size(), 5u);  // the canary map is never stored
    const Gen back = GenFromPersona(stored);
    EXPECT_EQ(std::tie(back.First, back.Last, back.Email, back.User, back.Year),
              std::tie(g.First, g.Last, g.Email, g.User, g.Year));
  }
}

TEST(Persona, PasswordsAndSeedWords) {
  const Gen g = NewGen();
  std::set<int> forms;
  std::string word;
  for (int i = 0; i < 300; ++i) {
    const std::string p = g.password();
    std::string w1, w2, year;
    // The three patterns can't match the same text: the first ends in a symbol, the second has two
    // dashes, and the third has a # followed by another word.
    if (matches(p, "([A-Za-z]+)(\\d{4})[!#$%&*]", &w1, &year)) {
      forms.insert(0);
      EXPECT_GE(std::stoi(year), 2015);
      EXPECT_LE(std::stoi(year), 2024);
    } else if (matches(p, "[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}")) {
      forms.insert(1);
      EXPECT_EQ(p.size(), 14u);
    } else if (matches(p, "([A-Za-z]+)#([A-Za-z]+)(0|[1-9]\\d?)", &w1, &w2)) {
      // The closing number runs from 0 to 99 without padding, so "7" matches and "07" does not.
      forms.insert(2);
      EXPECT_NE(std::find(passwordWords().begin(), passwordWords().end(), w2), passwordWords().end()) << p;
    } else {
      ADD_FAILURE() << "unknown password form: " << p;
      continue;
    }
    // The dash-joined form captures nothing, so w1 is still empty there and has no word to look
    // up.
    if (!w1.empty()) {
      EXPECT_NE(std::find(passwordWords().begin(), passwordWords().end(), w1), passwordWords().end()) << p;
    }
  }
  EXPECT_EQ(forms, (std::set<int>{0, 1, 2}));

  const auto& words = seedWords();
  ASSERT_EQ(words.size(), 258u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[128], "bird");
  EXPECT_EQ(words.back(), "chimney");
  // A set drops duplicates, so an equal size proves that the words are distinct.
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 258u);
  const auto drawn = g.seed(12);
  EXPECT_EQ(drawn.size(), 12u);
  for (const auto& w : drawn) EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;
}

}  // namespace
}  // namespace qvl::baits
