// The tests an action's free-form parts pass before anything of them reaches
// a root command line. Each is pure and answers with one short sentence.
#include <fmt/format.h>

#include <charconv>
#include <sstream>

#include <nlohmann/json.hpp>

#include "appapi/appapi.h"
#include "appapi/internal.h"
#include "base/text.h"
#include "config/config.h"
#include "config/secrets.h"

namespace qvl::appapi {

namespace {

// Turns away bad free-form input with a one-sentence refusal and stops at the first test that
// fails. The path tests build on one another: plainText vets the characters, unixPath adds the
// shape of a full path, and CustomBaitPath and IgnorePattern put their own limits on top.
// decodeArg does the same for a JSON argument, checking its form and its keys before the caller's
// function reads any value. Nothing is kept between calls, so what matters is the order of the
// tests inside a function, where later ones lean on what earlier ones proved.
Status refuse(std::string text) { return Fail(Error::Refusal(std::move(text))); }

// Covers zero-width characters, direction marks, the embedding, override and isolate controls, and
// the byte order mark. They show as nothing or reorder the text around them, so a path could read
// differently from its bytes.
bool Hidden(char32_t r) {
  return (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

// Matched in lower case and with a "/" added, so an entry covers what lies below it but not a
// longer name: "/opt" stops "/opt/a/b" and leaves "/optional/a/b" alone.
constexpr std::string_view kSystemFolders[] = {
    "/bin",  "/boot", "/dev",  "/etc",   "/lib",        "/lib32", "/lib64",  "/libx32",       "/proc",
    "/run",  "/sbin", "/sys",  "/usr",   "/var",        "/opt",   "/snap",   "/srv",          "/root",
    "/lost+found", "/tmp", "/System", "/Library", "/Applications", "/private", "/Volumes", "/cores", "/Network"};

// The installed program's folder and the data folder, as they are on the Mac
// (never under a test's root).
constexpr std::string_view kOwnFolders[] = {"/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS",
                                            "/Library/Application Support/Brisvane/Data"};

}  // namespace

// The UTF-8 test has to come first: the loop below steps by the decoded width, which can be relied
// on once the bytes are known to be well formed.
Status plainText(std::string_view name, std::string_view text, size_t most) {
  if (!ValidUTF8(text)) return refuse(fmt::format("{} isn't text", name));
  if (auto st = config::Plain(name, text, most); !st) return refuse(st.error().Text());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text.substr(i));
    if (Hidden(r.r)) return refuse(fmt::format("{} has a hidden character", name));
    i += static_cast<size_t>(r.width);
  }
  return Ok();
}

namespace {

// The parts after the first "/": no empty, "." or ".." part, and a file name
// at the end.
Status pathParts(std::string_view name, std::string_view rest) {
  const auto parts = Split(rest, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    // A trailing slash leaves an empty last part, so "/home/you/" gets the sentence about a file
    // name, while "/home//you" has its empty part in the middle and falls to the next test.
    if (p.empty() && i + 1 == parts.size()) return refuse(fmt::format("{} has to end in a file name", name));
    if (p.empty() || p == "." || p == "..") return refuse(fmt::format("{} has an odd part ({})", name, Quote(p)));
  }
  return Ok();
}

}  // namespace

// With wildcards false, "*", "?" and "[" are refused, so the path stands for one file. The leading
// slash is proved before substr(1) cuts it off, so an empty path is turned away before that.
Status unixPath(std::string_view name, std::string_view path, bool wildcards) {
  if (auto st = plainText(name, path, 1024); !st) return st;
  if (!path.starts_with('/')) return refuse(fmt::format("{} has to be a full path, starting with /", name));
  if (path.find('\\') != std::string_view::npos)
    return refuse(fmt::format("{} has a character a path shouldn't have (\\)", name));
  if (!wildcards && path.find_first_of("*?[") != std::string_view::npos)
    return refuse(fmt::format("{} can't have * or ?", name));
  return pathParts(name, path.substr(1));
}

Status CustomBaitPath(std::string_view path) {
  if (auto st = unixPath("the file", path, false); !st) return st;
  // Counts slashes, not folders: "/home/notes.txt" has 2 and is refused, "/home/you/notes.txt" has
  // 3 and passes.
  if (CountOf(path, "/") < 3) return refuse("a bait goes in a folder of yours, like /home/you/Documents/…");
  // Lower case on both sides, since a Mac's disk usually ignores case and "/LIBRARY/x/y" would
  // land in the same folder as "/Library/x/y".
  const std::string lower = ToLower(path);
  for (std::string_view dir : kSystemFolders)
    if (lower.starts_with(ToLower(dir) + "/"))
      return refuse("a bait can't go in the system's or programs' own folders: somewhere in your home folder");
  for (std::string_view dir : kOwnFolders) {
    std::string d = ToLower(dir);
    while (d.ends_with('/')) d.pop_back();
    if (d.size() > 1 && lower.starts_with(d + "/")) return refuse("a bait can't go in QVL's own folders");
  }
  return Ok();
}

Status IgnorePattern(std::string_view pattern) {
  constexpr std::string_view kName = "the program's path";
  if (pattern.starts_with("**/")) {
    if (auto st = plainText(kName, pattern, 1024); !st) return st;
    if (pattern.find('\\') != std::string_view::npos)
      return refuse(fmt::format("{} has a character a path shouldn't have (\\)", kName));
  } else if (auto st = unixPath(kName, pattern, true); !st) {
    return st;
  }
  const auto slash = pattern.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // What is left of the last part without its wildcard signs shows how much of a name the pattern
  // holds. "/home/you/backup*" leaves "backup" and passes; "/home/you/ab?" leaves "ab", 2
  // characters, and is refused. A last part starting with "*" is refused whatever follows, and so
  // is a name starting with a dot.
  std::string bare;
  for (char c : last)
    if (c != '*' && c != '?' && c != '[' && c != ']') bare += c;
  if (last.starts_with('*') || bare.size() <= 2 || bare.starts_with('.'))
    return refuse("the pattern has to name the program (…/backup, not …/*)");
  return Ok();
}

// Joins the words in the order given, so {"kill", "isolate"} becomes "kill,isolate". One unknown
// or repeated word refuses the whole list, and an empty list gives an empty string.
Result<std::string> actionsFlag(std::string_view label, const std::vector<std::string>& words) {
  static const std::vector<std::string> kWords = {"freeze", "block-program", "kill", "isolate", "disable-adapters"};
  std::vector<std::string> seen;
  for (const auto& w : words) {
    if (std::find(kWords.begin(), kWords.end(), w) == kWords.end())
      return Fail(Error::Refusal(fmt::format("{}: no action {}", label, Quote(w))));
    if (std::find(seen.begin(), seen.end(), w) != seen.end())
      return Fail(Error::Refusal(fmt::format("{}: {} is there twice", label, w)));
    seen.push_back(w);
  }
  return JoinStrings(seen, ",");
}

namespace detail {

// The caller lists the keys it knows in keys and reads the values in take, which runs last, on an
// object with no unknown key. A key that is missing isn't noticed here, so take has to deal with
// that.
Status decodeArg(std::string_view arg, const std::function<Status(const nlohmann::json&)>& take,
                 const std::vector<std::string>& keys) {
  nlohmann::json j;
  std::istringstream in{std::string(arg)};
  try {
    in >> j;  // the first value only
  } catch (const std::exception& e) {
    return refuse(fmt::format("not the settings this takes: {}", ReaderMessage(e.what())));
  }
  // The reader stops after the first value, so what follows is still in the stream: {"a":1}
  // {"b":2} leaves the second object here and is refused. Spaces and line ends alone are fine.
  std::string rest;
  std::getline(in, rest, '\0');
  if (!TrimSpace(rest).empty()) return refuse("more than one set of settings");
  if (!j.is_object()) return refuse("not the settings this takes: the settings have to be an object");
  for (auto it = j.begin(); it != j.end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
      return refuse(fmt::format("not the settings this takes: unknown field {}", Quote(it.key())));
  // Reading a value as the wrong type throws in nlohmann; caught here, it becomes a refusal like
  // the others.
  try {
    return take(j);
  } catch (const std::exception& e) {
    return refuse(fmt::format("not the settings this takes: {}", ReaderMessage(e.what())));
  }
}

// Takes plain decimal digits with no sign and no leading zero: "0" and "42" pass, "" and "007"
// don't. Keep most at 9 or less, as nine digits fit an int; on a number too large from_chars
// leaves n at 0.
std::optional<int> Digits(std::string_view s, size_t most) {
  if (s.empty() || s.size() > most || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::string ReaderMessage(std::string_view what) {
  // nlohmann's texts begin "[json.exception.parse_error.101] "; keep the rest.
  if (what.starts_with("[json.exception.")) {
    // The 2 skips the bracket and the space: "[json.exception.type_error.302] type must be string"
    // becomes "type must be string". Without a "] " the text stays whole.
    if (auto at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
  }
  return std::string(what);
}

}  // namespace detail

}  // namespace qvl::appapi
