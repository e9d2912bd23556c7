// The command line of qvl-app.
#include "app.h"

namespace qvl::app {

namespace {

// ParseOptions finds options in a table of these, and usage() prints the same table. A new entry
// also needs a branch in the assignments of ParseOptions, whose final else takes whatever is left.
struct Flag {
  const char* name;
  bool text;  // takes a value; else a switch
  const char* help;
};

// In the order the option list prints them (by name).
constexpr Flag kFlags[] = {
    {"alert", true, "alert ID to open"},
    {"debug-log", true, "write start-up steps to this file"},
    {"elevate", false, "ask for an administrator's password first (the launcher's QVL)"},
    {"from-service", false, "started by the service for --alert (its ticket on standard input)"},
    {"probe", false, "(Windows only)"},
    {"selftest", false, "check the app works and is locked down, then exit"},
    {"selftest-out", true, "also write the self-test report here"},
};

std::string usage() {
  std::string out = "Usage of qvl-app:\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.text ? " string" : "") + "\n    \t" + f.help + "\n";
  }
  return out;
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, which the caller turns into a usage
// error.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

Parsed ParseOptions(const std::vector<std::string>& args) {
  Parsed p;
  // Returns a copy of p with the message, the option list and exit status 2, so a caller can
  // return it directly.
  auto bad = [&](const std::string& msg) {
    p.err = msg + "\n" + usage();
    p.exit = 2;
    return p;
  };
  // A start with no arguments asks for elevation. With any argument, elevate stays off unless it
  // is given.
  if (args.empty()) {
    p.opts.elevate = true;
    return p;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first word that isn't an option ends parsing, and so does a lone "-". The length test
    // also makes a[1] below valid.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = a.substr(dashes);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + std::string(a));
    std::optional<std::string> value;
    // Splits at the first "=", so "--alert=a=b" has the value "a=b". "--alert=" has an empty
    // value, which still counts as given and doesn't use up the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Flag* f = nullptr;
    for (const auto& k : kFlags)
      if (name == k.name) f = &k;
    if (!f) {
      if (name == "help" || name == "h") {
        p.err = usage();
        p.exit = 0;
        return p;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    // A switch takes a value only after "=". In "--selftest false" the switch is on, and "false"
    // then ends parsing as a plain word.
    if (!f->text) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return bad("invalid boolean value \"" + *value + "\" for -" + std::string(name) + ": parse error");
        on = *b;
      }
      if (name == "selftest") p.opts.selftest = on;
      else if (name == "probe") p.opts.probe = on;
      else if (name == "elevate") p.opts.elevate = on;
      else p.opts.fromService = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "--alert --selftest" makes "--selftest"
      // the alert text. When an option is repeated, the last value wins.
      value = args[++i];
    }
    if (name == "alert") p.opts.alert = *value;
    else if (name == "debug-log") p.opts.debugLog = *value;
    else p.opts.selftestOut = *value;
  }
  return p;
}

}  // namespace qvl::app
