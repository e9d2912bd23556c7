// The person's real secret stores: built from the catalog and the built-in
// list each time they are asked for, matched against paths and looked up on
// the disk.

#include "baits/embedded.h"
#include "baits/internal.h"
#include "baits/stores.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "baits/storelist_pack.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces

namespace {

using config::UserInfo;

// ---- The built-in list ---------------------------------------------------------

constexpr size_t kDigestSize = kStoreListDigestSize;
// The longest line of the list, a CR before its LF included.
constexpr size_t kMaxLine = 65535;

// A permutation of the 256 byte values.
using Table = std::array<uint8_t, 256>;

// "-" or nothing is an empty list; items are separated by "|".
std::vector<std::string> splitList(std::string_view field) {
  // "-" means empty only when it is the whole field: "skip|-" still gives the two items "skip" and
  // "-".
  if (field.empty() || field == "-") return {};
  return Split(field, "|");
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The list is unpacked and parsed on the first call and kept for the life of the process. A
// failure is kept too: later calls then get the same empty list and the same error, with no second
// try.
const std::pair<storeList, Status>& builtIn() {
  static const std::pair<storeList, Status> list = readStoreList(packedStoreList());
  return list;
}

// ---- Patterns ------------------------------------------------------------------

// One element of a compiled pattern part; each but a star stands for one
// character.
struct Token {
  enum { Star, Any, Literal, Class } type;
  char32_t ch = 0;
  bool negated = false;
  // Pairs with both ends included, used by a Class. A reversed pair holds nothing, so "[z-a]"
  // compiles but accepts no character, while "[^z-a]" accepts any one.
  std::vector<std::pair<char32_t, char32_t>> ranges;

  // Answers for tokens that take exactly one character. matchTokens deals with a Star before it
  // asks, because a Star has no single character to compare.
  bool accepts(char32_t r) const {
    if (type == Any) return true;
    if (type == Literal) return r == ch;
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (lo <= r && r <= hi);
    return in != negated;
  }
};

// Splits into code points, so that "?" and class ranges count characters and not bytes: "é" is two
// bytes in UTF-8 but one element here. The loop relies on each decoded width being at least 1 for
// non-empty text.
std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    out += r.r;
    s.remove_prefix(size_t(r.width));
  }
  return out;
}

// A compiled part; nullopt when the pattern is malformed (an unfinished
// escape, an unclosed or empty class, a range missing an end).
std::optional<std::vector<Token>> compile(std::string_view pattern) {
  // The pattern is lowered here and the name in matchTokens; the two must stay alike or comparison
  // without case breaks. Lowering comes before parsing, so the ends of a range are lowered too:
  // "[A-C]" is compiled as "[a-c]".
  const std::u32string p = runes(ToLower(pattern));
  std::vector<Token> out;
  size_t i = 0;
  // One end of a range in a class.
  auto classChar = [&](char32_t& c) {
    // A bare "-" or "]" can't be an end, which makes "[-a]" and "[a-]" malformed. After a
    // backslash both are plain characters, so "[\]]" is a class holding "]".
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    c = p[i++];
    return i < p.size();  // the class must still be closed
  };
  while (i < p.size()) {
    const char32_t c = p[i++];
    if (c == '*') {
      out.push_back({Token::Star});
    } else if (c == '?') {
      out.push_back({Token::Any});
    } else if (c == '\\') {
      if (i >= p.size()) return std::nullopt;
      out.push_back({Token::Literal, p[i++]});
    } else if (c == '[') {
      Token t{Token::Class};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // A "]" closes the class only once a range is in it. For "[]" the loop goes on to
        // classChar, which refuses the "]", and the pattern is malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!classChar(lo)) return std::nullopt;
        // A single character is a range from itself to itself, so "[xyz]" becomes three ranges.
        hi = lo;
        // classChar succeeds only when a character is left after the one it took, so p[i] is
        // within the pattern here and at the top of the next round.
        if (p[i] == '-') {
          ++i;
          if (!classChar(hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::Literal, c});
    }
  }
  return out;
}

// Matches the whole name, going back only to the latest star. An earlier star need not be tried
// again, since whatever it would take on can be taken by the later one. For "a*b*c" against
// "aXbYbZc" the first star takes "X", the second ends up with "YbZ", and "c" meets the last
// character.
bool matchTokens(const std::vector<Token>& toks, std::string_view name) {
  const std::u32string n = runes(ToLower(name));
  size_t p = 0, i = 0;
  size_t star = std::string::npos, resume = 0;
  while (i < n.size()) {
    if (p < toks.size() && toks[p].type == Token::Star) {
      star = p++;
      resume = i;
    } else if (p < toks.size() && toks[p].accepts(n[i])) {
      ++p;
      ++i;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star takes one more character, and matching starts again right
      // behind it.
      p = star + 1;
      i = ++resume;
    } else {
      return false;
    }
  }
  while (p < toks.size() && toks[p].type == Token::Star) ++p;
  // The name is used up, so whatever is left of the pattern had to be stars. This is how "*"
  // matches an empty name.
  return p == toks.size();
}

// ---- Paths below a root --------------------------------------------------------

// The parts of a lexically cleaned path.
std::vector<std::string_view> partsOf(std::string_view path) {
  // Empty parts are dropped, so "/a//b" gives "a" and "b", and "/" gives nothing. The parts are
  // views into path, whose text must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A path's parts below root, for a path that lies under it.
std::string relativeTo(std::string_view path, std::string_view root) {
  // Drops as many leading parts as the root has, without comparing them, so the caller must have
  // checked that the path lies under the root. With root "/h/X" and path "/h/X/a/b", two parts go
  // and "a/b" remains; the root itself gives an empty text.
  const std::string p = paths::Lexical(path), r = paths::Lexical(root);
  // Under compares without case, and case mapping never makes or takes a
  // "/", so the root's parts are the path's first ones whatever their case.
  const auto pp = partsOf(p);
  const size_t skip = partsOf(r).size();
  std::string out;
  for (size_t k = skip; k < pp.size(); ++k) {
    if (k > skip) out += '/';
    out += pp[k];
  }
  return out;
}

// The store's folders exist only at absolute places: a relative root comes
// from an empty folder of the person and would name the working folder.
bool isFolder(const std::string& path) {
  // stat follows links, so a link to a folder counts as a folder.
  struct stat st;
  return path.starts_with("/") && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularNoFollow(const std::string& path) {
  // lstat looks at the last part itself, so a link there is not a regular file. Links among the
  // folders before it are still followed.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder (following a link to it); none when it can't be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // These two must go: a "*" in a pattern would match them and lead the walk back to the folder
    // itself or up to its parent.
    if (name != "." && name != "..") out.emplace_back(name);
  }
  closedir(d);
  return out;
}

// The relative paths below root that a pattern names on the disk. Every part
// is compared without regard to case, the root is taken as it is.
std::vector<std::string> expand(const std::string& root, std::string_view pattern) {
  std::vector<std::string> found{""};
  for (const std::string& part : Split(pattern, "/")) {
    const auto toks = compile(part);
    // One malformed part voids the whole pattern, whatever the earlier parts have found.
    if (!toks) return {};
    std::vector<std::string> next;
    for (const std::string& rel : found)
      for (const std::string& name : listDir(rel.empty() ? root : JoinPath(root, rel)))
        if (matchTokens(*toks, name)) next.push_back(rel.empty() ? name : rel + "/" + name);
    found = std::move(next);
    if (found.empty()) break;
  }
  return found;
}

// With no patterns the answer is false, so a store without Files matches nothing and one without
// Skip leaves nothing out.
bool anyMatch(const std::vector<std::string>& patterns, std::string_view rel, bool prefix) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matchRel(p, rel, prefix); });
}

// ---- Building the stores -------------------------------------------------------

// The folder's parts joined below base and cleaned.
std::string below(std::string_view base, std::string_view rel) { return paths::Lexical(JoinPath(base, rel)); }

// Stores need a folder of their own; an empty text is none, and a relative
// one comes from a person whose folders are unknown.
bool usableRoot(std::string_view root) { return root.starts_with("/"); }

// Keeps the order of first appearance, which a set would lose.
void addOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool isLevelDBFile(std::string_view part) {
  // Six digits, a dot and three letters make ten characters: "000003.log" fits, "00003.log" has
  // nine and doesn't. The ending is compared with its case.
  if (part.size() != 10 || part[6] != '.') return false;
  for (size_t i = 0; i < 6; ++i)
    if (part[i] < '0' || part[i] > '9') return false;
  return part.ends_with("log") || part.ends_with("ldb");
}

// A decoy file's path below the root as the pattern of the real app's files:
// profile folder names and LevelDB file numbers vary from person to person.
std::string generalize(std::string_view rel, const UserInfo& person) {
  const std::string fakeFirefox = firefoxFolder("firefox-profile", person);
  std::vector<std::string> parts = Split(rel, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& part = parts[i];
    if (part == "Default" || part == fakeFirefox || part.ends_with(".default-release") || part.ends_with(".default"))
      part = "*";
    else if (i + 1 == parts.size() && isLevelDBFile(part))
      part = "*" + part.substr(6);
  }
  return JoinStrings(parts, "/");
}

std::string storeKind(const Spec& spec) {
  if (spec.Category == "Browsers") return "browser";
  if (spec.Category == "Wallets") return "wallet";
  if (spec.Category == "Credentials") return "keys";
  if (spec.ID == "telegram" || spec.ID == "discord") return "session";
  return "app";
}

// "your Vivaldi browser profile" gives "Vivaldi". A name of one word is returned whole, as substr
// stops at the end of the text.
std::string firstWord(std::string_view name) {
  if (name.starts_with("your ")) name.remove_prefix(5);
  name = TrimSpace(name);
  return std::string(name.substr(0, name.find_first_of(" \t\n\r\v\f")));
}

bool sameApp(const Store& a, const Store& b) { return EqualFold(firstWord(a.Name), firstWord(b.Name)); }

// True for the same folder or when either lies inside the other, whichever is given first;
// siblings are not nested.
bool nested(const std::string& a, const std::string& b) {
  return paths::Same(a, b) || paths::Under(a, b) || paths::Under(b, a);
}

}  // namespace

// ---- The built-in list -----------------------------------------------------------

namespace detail {
Result<std::string> unpackStoreList(std::string_view packed) {
  // Must come before the substr calls below, which throw when they start past the end. A text of
  // exactly the digest's size passes here and stands for an empty list.
  if (packed.size() < kDigestSize) return Fail("too short");
  const Table t = storeListSubstitution();
  Table inverse;
  // Fills each slot exactly once because t is a permutation; inverse has no initial values, so a
  // repeated value in t would leave a slot unset.
  for (size_t i = 0; i < t.size(); ++i) inverse[t[i]] = uint8_t(i);
  std::string text;
  text.reserve(packed.size() - kDigestSize);
  for (const char c : packed.substr(kDigestSize)) text += char(inverse[uint8_t(c)]);
  if (storeListDigest(text) != packed.substr(0, kDigestSize)) return Fail("checksum mismatch");
  return text;
}

Result<storeList> parseStoreList(std::string_view text) {
  storeList list;
  int number = 0;
  while (!text.empty()) {
    // Blank lines and comments are counted too, so the number in an error is the line's place in
    // the text.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Checked before the CR is cut and before comments are passed over, so an overlong comment
    // also fails the list.
    if (line.size() > kMaxLine) return Fail(fmt::format("line {}: too long", number));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("#")) continue;

    const std::vector<std::string> f = Split(line, "\t");
    // A browser row with a missing, empty or extra field falls through to the "not understood"
    // error below.
    if ((f[0] == "chromium" || f[0] == "firefox") && f.size() == 2 && !f[1].empty()) {
      (f[0] == "chromium" ? list.Chromium : list.Firefox).push_back(f[1]);
      continue;
    }
    if (f[0] != "extra" || f.size() != 9) return Fail(fmt::format("line {}: not understood", number));
    extraSpec e{.OS = f[1],
                .ID = f[2],
                .Kind = f[3],
                .Base = f[4],
                .Root = f[5],
                .Files = splitList(f[6]),
                .Skip = splitList(f[7]),
                .Name = f[8]};
    // Comes before the checks of kind and folder, so a row with several faults is reported as
    // missing something. Files is empty here when its field was "-" or empty.
    if (e.ID.empty() || e.Name.empty() || e.Root.empty() || e.Files.empty())
      return Fail(fmt::format("line {}: something missing", number));
    if (!oneOf(e.Kind, {"browser", "wallet", "session", "keys", "app"}))
      return Fail(fmt::format("line {}: unknown kind {}", number, Quote(e.Kind)));
    if (!oneOf(e.Base, {"profile", "roaming", "local"}))
      return Fail(fmt::format("line {}: unknown folder {}", number, Quote(e.Base)));
    list.Extras.push_back(std::move(e));
  }
  // Both browser families are required; a list that has rows for just one of them counts as
  // damaged.
  if (list.Chromium.empty() || list.Firefox.empty()) return Fail("no browser files in it");
  return list;
}

// All or nothing: on failure the rows read before the bad one are dropped, and the caller gets an
// empty list with the reason.
std::pair<storeList, Status> readStoreList(std::string_view packed) {
  const auto damaged = [](const Error& why) {
    return std::pair<storeList, Status>{storeList{}, Fail(Wrap(why, "the list of real stores' files is damaged"))};
  };
  const Result<std::string> text = unpackStoreList(packed);
  if (!text) return damaged(text.error());
  Result<storeList> list = parseStoreList(*text);
  if (!list) return damaged(list.error());
  return {std::move(*list), Ok()};
}
}  // namespace detail

Status StoreListErr() { return builtIn().second; }

// ---- Patterns ------------------------------------------------------------------

namespace detail {
bool matchPart(std::string_view pattern, std::string_view name) {
  const auto toks = compile(pattern);
  return toks && matchTokens(*toks, name);
}

bool matchRel(std::string_view pattern, std::string_view rel, bool prefix) {
  // Parts are compared whole and in order. In prefix mode the path may go on after the pattern
  // ends, so "Profile 21" covers "Profile 21/Network/Cookies" but not "Profile 210". A path
  // shorter than the pattern fails in both modes.
  const std::vector<std::string> want = Split(pattern, "/"), have = Split(rel, "/");
  if (have.size() < want.size() || (!prefix && have.size() != want.size())) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (!matchPart(want[i], have[i])) return false;
  return true;
}
}  // namespace detail

// ---- Store -----------------------------------------------------------------------

bool Store::Matches(std::string_view path) const {
  if (!paths::Under(path, Root)) return false;
  const std::string rel = relativeTo(path, Root);
  // Skip is tried as a prefix, which leaves out everything inside a skipped folder; Files must fit
  // the path in full, with the same number of parts.
  return !anyMatch(Skip, rel, true) && anyMatch(Files, rel, false);
}

std::vector<std::string> Store::Resolve() const {
  if (!isFolder(Root)) return {};
  // Patterns may name the same file twice; the set removes repeats and sorts.
  std::set<std::string> found;
  for (const std::string& pattern : Files)
    for (const std::string& rel : expand(Root, pattern)) {
      std::string path = JoinPath(Root, rel);
      // expand knows nothing of Skip, so Matches is asked again for each path found.
      if (Matches(path) && isRegularNoFollow(path)) found.insert(std::move(path));
    }
  return {found.begin(), found.end()};
}

std::vector<std::string> Store::Dirs() const {
  if (!isFolder(Root)) return {};
  std::set<std::string> found;
  for (const std::string& pattern : Files) {
    const size_t slash = pattern.rfind('/');
    const std::string_view folder = slash == std::string::npos ? "." : std::string_view(pattern).substr(0, slash);
    if (folder == ".") {
      found.insert(Root);
      continue;
    }
    for (const std::string& rel : expand(Root, folder)) {
      std::string path = JoinPath(Root, rel);
      if (isFolder(path) && !anyMatch(Skip, rel, true)) found.insert(std::move(path));
    }
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> Store::Prefixes() const {
  std::vector<std::string> candidates;
  for (const std::string& pattern : Files) {
    const std::vector<std::string> parts = Split(pattern, "/");
    size_t k = 0;
    while (k < parts.size() && parts[k].find_first_of("*?[") == std::string::npos) ++k;
    const std::vector<std::string> literal(parts.begin(), parts.begin() + long(k));
    std::string c = k == 0 ? Root : below(Root, JoinStrings(literal, "/"));
    if (k < parts.size()) c += '/';
    addOnce(candidates, std::move(c));
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // Drops a candidate that lies below another one ending in "/". Equal candidates are already
    // merged by addOnce, so the test d != c just keeps a candidate from covering itself.
    const bool covered = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& d) {
      return d != c && d.ends_with('/') && c.starts_with(d);
    });
    if (!covered) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Building the stores -----------------------------------------------------------

namespace detail {
std::string prefixed(const std::vector<std::string>& patterns) {
  constexpr std::string_view kIndex = "Local State";
  for (const std::string& p : patterns) {
    if (p == kIndex || p.starts_with("*/")) continue;
    if (const size_t star = p.find("*/"); star != std::string::npos && star > 0) return p.substr(0, star);
    if (p.ends_with(kIndex) && p.size() > kIndex.size()) return p.substr(0, p.size() - kIndex.size());
  }
  return "";
}

std::optional<Store> insideStore(const Spec& spec, const UserInfo& person, const storeList& list) {
  if (!spec.Inside) return std::nullopt;
  Store s{.ID = spec.ID, .Kind = "browser", .Root = spec.Inside(person)};
  if (!usableRoot(s.Root)) return std::nullopt;
  std::string_view display = spec.Name;
  if (display.starts_with(kEmbeddedPrefix)) display.remove_prefix(kEmbeddedPrefix.size());
  s.Name = "your " + std::string(display);
  if (spec.profilesFile() == "profiles.ini") {
    const std::string prefix = spec.ProfileDir.empty() ? "" : spec.ProfileDir + "/";
    for (const std::string& p : list.Firefox) s.Files.push_back(prefix + p);
    s.Skip = {prefix + firefoxFolder(spec.ID, person)};
  } else {
    s.Files = list.Chromium;
    s.Skip = {ProfileFolder(spec.ID, person)};
  }
  return s;
}

std::optional<Store> decoyStore(const Spec& spec, const UserInfo& person, const storeList& list) {
  if (!spec.Root) return std::nullopt;
  std::string root = spec.Root(person);
  if (!usableRoot(root)) return std::nullopt;
  const std::vector<FileSpec> files = spec.Files ? spec.Files(person) : std::vector<FileSpec>{};
  // A decoy that is a single file at the app's own place (git's credentials
  // file): the store is the folder around it.
  if (files.size() == 1 && paths::Same(files[0].Path, root)) root = std::string(DirName(paths::Lexical(root)));

  Store s{.ID = spec.ID, .Name = "your " + spec.Name, .Kind = storeKind(spec), .Root = root};
  const std::string base = paths::Lexical(root);
  for (const FileSpec& f : files) {
    if (!f.Audit) continue;
    const std::string path = paths::Lexical(f.Path);
    // The root's trailing "/" is part of the comparison, so "/h/App2/x" is not taken as lying
    // below "/h/App". When the root is "/" it already ends in the slash, and just one character is
    // cut.
    std::string rel;
    if (path == base)
      rel = ".";
    else if (base == "/" ? path.starts_with("/") : path.starts_with(base + "/"))
      rel = path.substr(base == "/" ? 1 : base.size() + 1);
    else
      continue;  // outside the root
    addOnce(s.Files, generalize(rel, person));
  }
  if (s.Kind == "browser") {
    const bool firefox = ToLower(spec.Name).find("firefox") != std::string::npos;
    // Taken from the decoy's own patterns before the list's are added, so that both meet under the
    // same folder and repeats fall out in addOnce.
    const std::string prefix = prefixed(s.Files);
    for (const std::string& p : firefox ? list.Firefox : list.Chromium) addOnce(s.Files, prefix + p);
  }
  if (s.Files.empty()) return std::nullopt;
  return s;
}

std::vector<Store> extraStoresFor(std::string_view os, const UserInfo& person, const std::vector<extraSpec>& specs) {
  std::vector<Store> out;
  for (const extraSpec& e : specs) {
    if (e.OS != os) continue;
    // The parser lets through three folder names, so whatever is neither "local" nor "roaming" is
    // "profile". An empty folder of the person gives a root that the caller must test with
    // usableRoot.
    const std::string& base = e.Base == "local"     ? person.LocalAppData
                              : e.Base == "roaming" ? person.RoamingAppData
                                                    : person.Profile;
    out.push_back(Store{
        .ID = e.ID, .Name = e.Name, .Kind = e.Kind, .Root = below(base, e.Root), .Files = e.Files, .Skip = e.Skip});
  }
  return out;
}

// Folds stores of one kind and one app whose roots are nested. The first stays unless it has no
// Skip and the later one does; then the later takes over its position, so that a fake profile
// inside the folder is left out.
std::vector<Store> dedupe(const std::vector<Store>& stores) {
  std::vector<Store> kept;
  for (const Store& s : stores) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Store& k) {
      return k.Kind == s.Kind && nested(k.Root, s.Root) && sameApp(k, s);
    });
    if (same == kept.end())
      kept.push_back(s);
    else if (same->Skip.empty() && !s.Skip.empty())
      *same = s;
  }
  return kept;
}

std::vector<Store> realStoresFrom(const std::set<std::string>& planted, const UserInfo& person, const storeList& list) {
  std::vector<Store> all;
  for (const Spec& spec : Catalog()) {
    std::optional<Store> s;
    // A decoy inside a real browser leaves that browser's data in place, so this branch doesn't
    // ask whether it is planted.
    if (spec.Inside)
      s = insideStore(spec, person, list);
    else if (spec.Kind != "file" && !planted.contains(spec.ID))
      s = decoyStore(spec, person, list);
    if (s) all.push_back(std::move(*s));
  }
  // These come after the catalog's stores, so dedupe prefers the catalog's entry unless just the
  // extra one has a Skip.
  for (Store& s : extraStoresFor("darwin", person, list.Extras))
    if (usableRoot(s.Root)) all.push_back(std::move(s));
  return dedupe(all);
}
}  // namespace detail

// A damaged list isn't reported here: the stores then come from the catalog alone. StoreListErr
// gives the reason.
std::vector<Store> RealStores(const std::set<std::string>& planted, const UserInfo& person) {
  return realStoresFrom(planted, person, builtIn().first);
}

}  // namespace qvl::baits
