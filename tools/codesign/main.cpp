// codesign for this system: reads, checks and makes code signatures with the
// arguments and report format of the macOS tool.
//
//   codesign -d [-v...] path...             display (to standard error)
//   codesign --verify [--strict] path...    check; -v alone also verifies
//   codesign -s identity [-f] [-i id] path  sign ("-" for ad hoc)
//
// Signatures live in a registry of seals (see seal.h), each holding a digest
// of the content, so that a check fails after any change. Root-owned files
// that Debian's package manager installed under /usr are the system's own
// platform binaries, checked against the package's recorded sums. Anything
// else is "code object is not signed at all".
//
// Exit status: 0 success, 1 failure, 2 bad arguments.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "seal.h"

namespace qvl::codesign {
namespace {

constexpr const char* kUsage =
    "Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ... # sign\n"
    "       codesign -v [-v*] [-R=<req string>|-R <req file path>] path|[+]pid ... # verify\n"
    "       codesign -d [options] path ... # display contents\n";

enum class Mode { None, Display, Verify, Sign };

struct Args {
  Mode mode = Mode::None;
  bool verifyFlag = false;  // --verify given (rather than -v alone)
  int verbose = 0;
  bool force = false;
  bool runtime = false;
  std::string identity, identifier;
  std::vector<std::string> paths;
};

int Usage(const std::string& why) {
  if (!why.empty()) fmt::print(stderr, "codesign: {}\n", why);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

// A path as printed: control characters escaped, so that a file name can
// never add lines of its own to a report.
std::string Shown(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

void Say(std::string_view path, std::string_view what) { fmt::print(stderr, "{}: {}\n", Shown(path), what); }

// Parses the command line; returns an exit status when it is not usable.
std::optional<int> Parse(int argc, char** argv, Args& a) {
  auto value = [&](int& i, std::string& out) -> bool {
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
  };
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options || arg.empty() || arg[0] != '-' || arg == "-") {
      a.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    if (arg.starts_with("--")) {
      const size_t eq = arg.find('=');
      const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      const bool inl = eq != std::string_view::npos;
      const std::string inlValue = inl ? std::string(arg.substr(eq + 1)) : "";
      auto take = [&](std::string& out) { return inl ? (out = inlValue, true) : value(i, out); };
      std::string ignored;
      if (name == "display") a.mode = Mode::Display;
      else if (name == "verify") a.verifyFlag = true;
      else if (name == "force") a.force = true;
      else if (name == "verbose") {
        if (!inl) ++a.verbose;
        else a.verbose = std::atoi(inlValue.c_str());
      } else if (name == "sign") {
        if (!take(a.identity)) return Usage("option requires an argument -- sign");
        a.mode = Mode::Sign;
      } else if (name == "identifier") {
        if (!take(a.identifier)) return Usage("option requires an argument -- identifier");
      } else if (name == "options") {
        std::string o;
        if (!take(o)) return Usage("option requires an argument -- options");
        a.runtime = a.runtime || o.find("runtime") != std::string::npos;
      } else if (name == "strict" || name == "deep" || name == "timestamp" || name == "preserve-metadata" ||
                 name == "all-architectures" || name == "no-strict") {
      } else if (name == "requirements" || name == "entitlements" || name == "prefix") {
        if (!take(ignored)) return Usage(fmt::format("option requires an argument -- {}", name));
      } else {
        return Usage(fmt::format("unrecognized option `{}'", Shown(arg)));
      }
      continue;
    }
    // A cluster of short options; those taking a value take the rest of the
    // cluster or the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      std::string* out = nullptr;
      std::string ignored;
      switch (c) {
        case 'd': a.mode = Mode::Display; break;
        case 'v': ++a.verbose; break;
        case 'f': a.force = true; break;
        case 's': out = &a.identity, a.mode = Mode::Sign; break;
        case 'i': out = &a.identifier; break;
        case 'o': case 'r': case 'R': out = &ignored; break;
        default: return Usage(fmt::format("invalid option -- {}", c));
      }
      if (!out) continue;
      if (k + 1 < arg.size()) *out = std::string(arg.substr(k + 1));
      else if (!value(i, *out)) return Usage(fmt::format("option requires an argument -- {}", c));
      if (c == 'o') a.runtime = a.runtime || ignored.find("runtime") != std::string::npos;
      break;
    }
  }
  if (a.mode == Mode::None && (a.verifyFlag || a.verbose > 0)) {
    a.mode = Mode::Verify;
    if (!a.verifyFlag) --a.verbose;  // the first -v names the operation
  }
  if (a.mode == Mode::None) return Usage("");
  if (a.paths.empty()) return Usage("no path given");
  return std::nullopt;
}

// The path with every link resolved, or empty (with the message printed) when
// it doesn't exist.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) {
    Say(path, strerror(errno));
    return {};
  }
  return buf;
}

bool IsFolder(const std::string& real) {
  struct stat st;
  return stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a display or check knows of a path's signature.
struct Signature {
  bool platform = false;
  Seal seal;
};

// The seal of the path, or of the bundle whose main program it is (a bundle's
// signature covers the program in its Contents/MacOS folder).
std::optional<Seal> FindSeal(const std::string& real) {
  if (auto s = Find(real)) return s;
  const std::string_view macos = DirName(real);
  if (!macos.ends_with("/Contents/MacOS")) return std::nullopt;
  const std::string bundle(DirName(DirName(macos)));
  if (!IsFolder(bundle)) return std::nullopt;
  return Find(bundle);
}

std::optional<Signature> Lookup(const std::string& real, bool check, bool* intact) {
  if (auto s = FindSeal(real)) {
    if (intact) {
      auto d = Digest(s->Path);
      *intact = d && *d == s->Digest;
    }
    return Signature{false, *s};
  }
  if (auto p = FindPlatform(real, check)) {
    if (intact) *intact = p->Intact;
    Signature sig{true, {}};
    sig.seal.Path = real;
    sig.seal.Identifier = std::string(BaseName(real));
    sig.seal.Authorities = {"Software Signing", "Apple Code Signing Certification Authority", "Apple Root CA"};
    return sig;
  }
  return std::nullopt;
}

// "Jan 2, 2024 at 10:00:00 AM", as the macOS tool shows signing times.
std::string Timestamp(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = t.Fields();
  const int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{} {}, {} at {}:{:02}:{:02} {}", kMonths[(c.month + 11) % 12], c.day, c.year, hour, c.minute,
                     c.second, c.hour < 12 ? "AM" : "PM");
}

int Display(const std::string& path, int verbose) {
  const std::string real = Resolve(path);
  if (real.empty()) return 1;
  auto sig = Lookup(real, false, nullptr);
  if (!sig) {
    Say(path, "code object is not signed at all");
    return 1;
  }
  const Seal& s = sig->seal;
  const bool folder = IsFolder(s.Path);
  struct stat st {};
  stat(real.c_str(), &st);
  const long pages = folder ? 1 : static_cast<long>((st.st_size + 4095) / 4096);
  std::string out = fmt::format("Executable={}\n", Shown(path));
  if (verbose >= 1) {
    out += fmt::format("Identifier={}\n", Shown(s.Identifier));
    out += fmt::format("Format={}\n", folder ? "bundle with generic" : "generic");
    const char* flags = s.Adhoc ? "0x2(adhoc)" : s.Runtime ? "0x10000(runtime)" : "0x0(none)";
    out += fmt::format("CodeDirectory v=20500 size={} flags={} hashes={}+3 location=embedded\n",
                       88 + 32 * (pages + 3) + s.Identifier.size(), flags, pages);
    if (sig->platform) out += "Platform identifier=15\n";
  }
  if (verbose >= 3 && !s.Digest.empty()) {
    out += "Hash type=sha256 size=32\n";
    out += fmt::format("CDHash={}\n", s.Digest.substr(0, 40));
  }
  if (verbose >= 1) {
    if (s.Adhoc) {
      out += "Signature=adhoc\n";
    } else {
      out += fmt::format("Signature size={}\n", 4442 + 1000 * s.Authorities.size());
      if (verbose >= 2)
        for (const auto& a : s.Authorities) out += fmt::format("Authority={}\n", Shown(a));
      if (!sig->platform) out += fmt::format("Timestamp={}\n", Timestamp(s.Signed));
    }
    out += "Info.plist=not bound\n";
    out += fmt::format("TeamIdentifier={}\n", s.TeamIdentifier.empty() ? "not set" : Shown(s.TeamIdentifier));
    if (s.Runtime) out += "Runtime Version=14.0.0\n";
    out += folder ? "Sealed Resources version=2 rules=13 files=1\n" : "Sealed Resources=none\n";
    out += fmt::format("Internal requirements count={} size={}\n", s.Adhoc ? 0 : 1, s.Adhoc ? 12 : 180);
  }
  fmt::print(stderr, "{}", out);
  return 0;
}

int Check(const std::string& path, int verbose) {
  const std::string real = Resolve(path);
  if (real.empty()) return 1;
  bool intact = false;
  auto sig = Lookup(real, true, &intact);
  if (!sig) {
    Say(path, "code object is not signed at all");
    return 1;
  }
  if (!intact) {
    Say(path, IsFolder(sig->seal.Path) ? "a sealed resource is missing or invalid"
                             : "invalid signature (code or signature have been modified)");
    return 1;
  }
  if (verbose >= 1) {
    Say(path, "valid on disk");
    Say(path, "satisfies its Designated Requirement");
  }
  return 0;
}

// The chain of certificates an identity name stands for, leaf first.
std::vector<std::string> Chain(const std::string& identity) {
  constexpr const char* kWWDR = "Apple Worldwide Developer Relations Certification Authority";
  if (identity.starts_with("Developer ID Application: "))
    return {identity, "Developer ID Certification Authority", "Apple Root CA"};
  for (const char* p : {"Apple Development: ", "Mac Developer: ", "Apple Distribution: ",
                        "3rd Party Mac Developer Application: "})
    if (identity.starts_with(p)) return {identity, kWWDR, "Apple Root CA"};
  if (identity == "Apple Mac OS Application Signing") return {identity, kWWDR, "Apple Root CA"};
  if (identity == "Software Signing") return {identity, "Apple Code Signing Certification Authority", "Apple Root CA"};
  return {identity};  // a certificate of its own making
}

// The team of an identity written "Name (TEAMID)".
std::string Team(const std::string& identity) {
  if (!identity.ends_with(")")) return {};
  size_t open = identity.rfind('(');
  if (open == std::string::npos) return {};
  return identity.substr(open + 1, identity.size() - open - 2);
}

// The bundle identifier from a folder's Contents/Info.plist (XML form), or
// the file name without its extension, as the macOS tool defaults it.
std::string DefaultIdentifier(const std::string& real) {
  if (IsFolder(real)) {
    if (auto plist = ReadFile(JoinPath(real, "Contents/Info.plist"))) {
      const std::string key = "<key>CFBundleIdentifier</key>";
      size_t k = plist->find(key);
      size_t open = k == std::string::npos ? k : plist->find("<string>", k + key.size());
      size_t close = open == std::string::npos ? open : plist->find("</string>", open);
      if (close != std::string::npos) {
        std::string id(TrimSpace(std::string_view(*plist).substr(open + 8, close - open - 8)));
        if (!id.empty()) return id;
      }
    }
  }
  std::string name(BaseName(real));
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

int Sign(const Args& a, const std::string& path) {
  const std::string real = Resolve(path);
  if (real.empty()) return 1;
  if (!a.force && Lookup(real, false, nullptr)) {
    Say(path, "is already signed");
    return 1;
  }
  auto digest = Digest(real);
  if (!digest) {
    Say(path, digest.error().Text());
    return 1;
  }
  Seal s;
  s.Path = real;
  s.Identifier = a.identifier.empty() ? DefaultIdentifier(real) : a.identifier;
  s.Adhoc = a.identity == "-";
  if (!s.Adhoc) {
    s.Authorities = Chain(a.identity);
    s.TeamIdentifier = Team(a.identity);
  }
  s.Runtime = a.runtime;
  s.Digest = *digest;
  s.Signed = Now();
  if (auto st = Store(s); !st) {
    Say(path, st.error().Text());
    return 1;
  }
  if (a.verbose >= 1) Say(path, fmt::format("signed {} [{}]", IsFolder(real) ? "bundle with generic" : "generic",
                                             Shown(s.Identifier)));
  return 0;
}

int Main(int argc, char** argv) {
  Args a;
  if (auto rc = Parse(argc, argv, a)) return *rc;
  if (a.mode == Mode::Sign && a.identity.empty()) return Usage("no identity given");
  int rc = 0;
  for (const std::string& p : a.paths) {
    const int one = a.mode == Mode::Display  ? Display(p, a.verbose)
                    : a.mode == Mode::Verify ? Check(p, a.verbose)
                                             : Sign(a, p);
    rc = std::max(rc, one);
  }
  return rc;
}

}  // namespace
}  // namespace qvl::codesign

int main(int argc, char** argv) { return qvl::codesign::Main(argc, argv); }
