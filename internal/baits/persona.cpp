// The fake persona, the random helpers and the word tables.

#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>

#include "baits/content.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::baits {

// ---- Random helpers ----------------------------------------------------------

int64_t rint(int64_t n) {
  // Zero, one and negative n leave just one answer, so no bytes are drawn. Past this line top is
  // at least 1, which keeps bits and nbytes above zero.
  if (n < 2) return 0;
  // Draw just enough bits to cover n-1 and throw away values past it, so every
  // result is equally likely.
  const uint64_t top = static_cast<uint64_t>(n - 1);
  // For n = 1000 top is 999, which needs 10 bits: two bytes are drawn and the mask is 1023.
  const int bits = std::bit_width(top);
  const size_t nbytes = static_cast<size_t>((bits + 7) / 8);
  // Shifting a 64-bit value by 64 is undefined, so that width has its own case. A positive int64_t
  // n reaches 63 bits at most.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // The highest bit of top is set, so more than half of the masked values are accepted. With
  // evenly spread bytes the loop needs fewer than two rounds on average.
  for (;;) {
    uint8_t b[8] = {};
    RandomBytes(std::span<uint8_t>(b, nbytes));
    uint64_t v = 0;
    // The first byte drawn is the most significant: 0x03, 0xE7 becomes 999. Surplus high bits go
    // with the mask, so 0xFE counts as 2 when n is 3.
    for (size_t i = 0; i < nbytes; ++i) v = (v << 8) | b[i];
    v &= mask;
    if (v <= top) return static_cast<int64_t>(v);
  }
}

// The result is raw bytes and may hold zeros anywhere, so its length must come from size(), not
// from a terminator.
std::string randBytes(size_t n) {
  std::string out(n, '\0');
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

// Each character is a separate rint draw, so characters can repeat. The alphabet must not be
// empty: rint(0) still answers 0, and that index has to exist.
std::string randAlnum(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += alphabet[static_cast<size_t>(rint(static_cast<int64_t>(alphabet.size())))];
  return out;
}

// ---- Tables ------------------------------------------------------------------

namespace {

// The persona test expects to see 15 given names, 14 surnames and 5 mail domains, and matches the
// names as plain letters. Changing one of these tables means changing the test as well.
constexpr std::array<std::string_view, 15> kGivenNames = {
    "Alex",  "Jordan",  "Taylor", "Casey", "Morgan", "Riley",  "Jamie", "Avery",
    "Quinn", "Cameron", "Dakota", "Reese", "Skyler", "Parker", "Drew",
};

constexpr std::array<std::string_view, 14> kSurnames = {
    "Miller", "Carter",  "Bennett", "Hayes",  "Foster", "Brooks", "Sullivan",
    "Reed",   "Coleman", "Walsh",   "Porter", "Hughes", "Barnes", "Fletcher",
};

constexpr std::array<std::string_view, 5> kMailDomains = {
    "gmail.com", "outlook.com", "yahoo.com", "icloud.com", "proton.me",
};

// Reads a decimal number the way a lenient scanner does: blanks before it are
// skipped, a sign is allowed and reading stops at the first non-digit. False
// when no digit comes or the number does not fit.
bool scanYear(std::string_view s, int& out) {
  // A newline is not among the skipped blanks: "  1985" reads as 1985, while "\n1985" fails.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  s.remove_prefix(i);
  // std::from_chars accepts a minus sign but no plus sign, so the plus is dropped by hand.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // On failure out is left untouched, which lets the caller keep the year it already has. "1983 or
  // so" gives 1983, and a number too large for int fails here.
  if (ec != std::errc()) return false;
  out = v;
  return true;
}

// Uses find rather than operator[], so a lookup never adds a key. A missing key and an empty value
// look the same to the caller.
std::string valueOf(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// The list is built on the first call and shared from then on, so the returned reference stays
// valid.
const std::vector<std::string>& passwordWords() {
  static const std::vector<std::string> words = {
      "Summer", "Brightwater", "Falcon",  "Maple",  "Riverside", "Copper",  "Winter",
      "Harbor", "Lucky",       "Thunder", "Velvet", "Orchid",    "Granite", "Sunset",
  };
  return words;
}

// Count and order are pinned by the persona test: 258 distinct words, with "bird" at index 128.
const std::vector<std::string>& seedWords() {
  static const std::vector<std::string> words = {
      "abandon", "ability",  "able",     "about",   "absorb",  "abstract", "absurd",  "access",   "accident", "account",
      "accuse",  "acid",     "acoustic", "across",  "action",  "actor",    "actual",  "adapt",    "address",  "adjust",
      "admit",   "adult",    "advance",  "advice",  "afford",  "again",    "agent",   "agree",    "ahead",    "aim",
      "air",     "alarm",    "album",    "alert",   "alien",   "allow",    "almost",  "alone",    "alpha",    "already",
      "also",    "alter",    "always",   "amazing", "among",   "amount",   "amused",  "anchor",   "ancient",  "angle",
      "animal",  "ankle",    "announce", "annual",  "answer",  "antenna",  "antique", "anxiety",  "apart",    "apology",
      "appear",  "apple",    "approve",  "april",   "arch",    "arctic",   "arena",   "argue",    "armor",    "army",
      "arrange", "arrest",   "arrive",   "arrow",   "artist",  "artwork",  "aspect",  "assault",  "asset",    "assist",
      "assume",  "athlete",  "atom",     "attack",  "attend",  "auction",  "audit",   "august",   "aunt",     "author",
      "auto",    "autumn",   "average",  "avocado", "avoid",   "awake",    "aware",   "away",     "awesome",  "awful",
      "bacon",   "badge",    "balance",  "bamboo",  "banana",  "banner",   "barely",  "bargain",  "barrel",   "basket",
      "battle",  "beach",    "bean",     "beauty",  "become",  "beef",     "before",  "begin",    "behave",   "believe",
      "below",   "bench",    "benefit",  "best",    "betray",  "better",   "beyond",  "bicycle",  "bird",     "birth",
      "bitter",  "black",    "blade",    "blame",   "blanket", "blast",    "bleak",   "bless",    "blind",    "blood",
      "blossom", "blue",     "blur",     "blush",   "board",   "boat",     "body",    "boil",     "bomb",     "bone",
      "bonus",   "book",     "boost",    "border",  "boring",  "borrow",   "boss",    "bottom",   "bounce",   "brain",
      "brand",   "brass",    "brave",    "bread",   "breeze",  "brick",    "bridge",  "brief",    "bright",   "bring",
      "brisk",   "broccoli", "broken",   "bronze",  "broom",   "brother",  "brown",   "brush",    "bubble",   "buddy",
      "budget",  "buffalo",  "build",    "bulb",    "bulk",    "bullet",   "bundle",  "bunker",   "burden",   "burger",
      "burst",   "butter",   "buyer",    "buzz",    "cabbage", "cabin",    "cable",   "cactus",   "cage",     "cake",
      "call",    "calm",     "camera",   "camp",    "canal",   "cancel",   "candy",   "cannon",   "canoe",    "canvas",
      "canyon",  "capable",  "capital",  "captain", "carbon",  "card",     "cargo",   "carpet",   "carry",    "cart",
      "case",    "cash",     "casino",   "castle",  "casual",  "catalog",  "catch",   "category", "cattle",   "caught",
      "cause",   "caution",  "cave",     "ceiling", "celery",  "cement",   "census",  "century",  "cereal",   "certain",
      "chair",   "chalk",    "champion", "change",  "chaos",   "chapter",  "charge",  "chase",    "cheap",    "check",
      "cheese",  "chef",     "cherry",   "chest",   "chicken", "chief",    "child",   "chimney",
  };
  return words;
}

// ---- Persona -----------------------------------------------------------------

Gen NewGen() {
  Gen g;
  g.First = std::string(pick(kGivenNames));
  g.Last = std::string(pick(kSurnames));
  // rint(20) gives 0 to 19, so the year runs from 1980 to 1999 and its last two digits from 80 to
  // 99.
  g.Year = 1980 + static_cast<int>(rint(20));
  const std::string yy = std::to_string(g.Year % 100);
  // Alex Miller born in 1987 becomes amiller87 here, and alex.miller1987 before the @ of the mail
  // address.
  g.User = ToLower(g.First.substr(0, 1) + g.Last) + (yy.size() < 2 ? "0" + yy : yy);
  g.Email = ToLower(g.First + "." + g.Last) + std::to_string(g.Year) + "@" + std::string(pick(kMailDomains));
  return g;
}

// Starts from a complete fresh draw, so whatever the stored map can't supply still has a usable
// value.
Gen GenFromPersona(const std::map<std::string, std::string>& stored) {
  Gen g = NewGen();
  // The presence of the key decides, not its value. With an empty "first" the stored values still
  // win, and absent names, mail or user become empty strings; only the year falls back to the
  // drawn one.
  if (!stored.contains("first")) return g;
  g.First = valueOf(stored, "first");
  g.Last = valueOf(stored, "last");
  g.Email = valueOf(stored, "email");
  g.User = valueOf(stored, "user");
  int year = 0;
  if (scanYear(valueOf(stored, "year"), year)) g.Year = year;
  return g;
}

// The keys must stay the same as those read by GenFromPersona, which turns this map back into the
// same five values.
std::map<std::string, std::string> Gen::Persona() const {
  return {
      {"first", First}, {"last", Last}, {"email", Email}, {"user", User}, {"year", std::to_string(Year)},
  };
}

// Picks one of three forms with equal chance, such as Falcon2019 plus a symbol, three dash-joined
// groups of four characters, or Maple#Copper7.
std::string Gen::password() const {
  const auto& words = passwordWords();
  switch (rint(3)) {
    case 0:
      // The years run from 2015 to 2024. The 6 bounds the index, so kPasswordSymbols must hold at
      // least six symbols.
      return pick(words) + std::to_string(2015 + rint(10)) + kPasswordSymbols[static_cast<size_t>(rint(6))];
    case 1:
      return randAlnum(4, kLettersDigits) + "-" + randAlnum(4, kLettersDigits) + "-" + randAlnum(4, kLettersDigits);
    default: {
      std::string first = pick(words);
      return first + "#" + pick(words) + std::to_string(rint(100));
    }
  }
}

// Words are drawn independently, so one can appear twice, and no word is computed from the others.
// Zero or a negative n gives an empty list.
std::vector<std::string> Gen::seed(int n) const {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(pick(seedWords()));
  return out;
}

}  // namespace qvl::baits
