/*
 * Walks an argument list from left to right and stops at the first argument that settles where the
 * code comes from. interpCode reduces the program's name to a key, hands runners and make to their
 * own readers, and reads the rest with a per-interpreter option table; shellCode has its own walk
 * because shell options follow other rules. If nothing settles it, both answer standard input. The
 * readers keep no state besides the constant tables.
 */
#include "classify/internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "base/text.h"
#include "paths/paths.h"

namespace qvl::classify::detail {

namespace {

using Opts = std::initializer_list<std::string_view>;

// How one interpreter reads its options.
struct OptionTable {
  Opts takesValue;  // the option's value follows it
  Opts codeFile;    // the option's value is a file of code it runs
  Opts code;        // the option's value is code
  Opts module;      // the option's value names a module, package or class
  bool runTogether;  // short options may be clustered behind one dash
};

bool In(Opts list, std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// The tables are built once, so the returned reference stays valid. OptionTable must remain an
// aggregate initialised with braces: that is what keeps the arrays behind its initializer_list
// members alive as long as the tables, and a constructor would leave them dangling.
const OptionTable& tableFor(std::string_view key) {
  static const OptionTable python{{"-W", "-X", "-Q", "--check-hash-based-pycs"}, {}, {"-c"}, {"-m"}, true};
  static const OptionTable perl{{"-I", "-x"}, {}, {"-e", "-E"}, {}, true};
  static const OptionTable ruby{{"-I", "-C", "-E", "-K", "-T", "-W"}, {"-r"}, {"-e"}, {}, true};
  static const OptionTable php{{"-c", "-d", "-z"}, {"-f", "-F"}, {"-r", "-R", "-B", "-E"}, {}, true};
  static const OptionTable lua{{}, {"-l"}, {"-e"}, {}, true};
  static const OptionTable node{
      {"-C", "--conditions", "--title", "--env-file", "--input-type", "--inspect-port", "--max-http-header-size"},
      {"-r", "--require", "--import", "--loader", "--experimental-loader"},
      {"-e", "--eval", "-p", "--print"},
      {},
      false};
  static const OptionTable java{
      {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--add-modules", "--upgrade-module-path"},
      {"-jar"},
      {},
      {"-m", "--module"},
      false};
  static const OptionTable swift{{"-I", "-L", "-F", "-module-name", "-sdk", "-target"}, {}, {"-e"}, {}, false};
  static const OptionTable osascript{{"-l", "-s", "-o"}, {}, {"-e"}, {}, false};
  // For interpreters without a table, options that take a value are not known, so the word after
  // such an option is read as the script.
  static const OptionTable other{{}, {}, {"-e", "-c"}, {}, true};

  if (key == "python") return python;
  if (key == "perl") return perl;
  if (key == "ruby") return ruby;
  if (key == "php") return php;
  if (key == "lua" || key == "luajit") return lua;
  if (key == "node") return node;
  if (key == "java") return java;
  if (key == "swift") return swift;
  if (key == "osascript" || key == "osacompile") return osascript;
  return other;
}

// bun and deno: the first word that is not an option decides.
ScriptCode runnerCode(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) continue;
    // A slash or dot marks a file: in "run main.ts" the word "run" is passed over and main.ts is
    // the script, while "run dev" ends as a module.
    if (a.find_first_of("/.") != std::string::npos) return {a, kCodeScript};
    if (a == "eval" || a == "repl") return {"", kCodeInline};
    // A sub-command such as "run": keep looking.
  }
  return {"", kCodeModule};
}

// dir/name, cleaned; name as it is when it is absolute.
std::string inFolder(std::string_view dir, const std::string& name) {
  if (name.starts_with("/")) return name;
  std::string joined = dir.empty() ? name : std::string(dir) + "/" + name;
  return paths::Lexical(joined);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing; any error counts as
  // absent.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string interpKey(std::string_view name) {
  // "python3.12" is cut to "python". A name made only of digits and dots has no last letter to
  // find and gives an empty key.
  size_t end = name.find_last_not_of("0123456789.");
  std::string key = ToLower(name.substr(0, end == std::string_view::npos ? 0 : end + 1));
  if (key == "pypy") return "python";
  if (key == "gmake") return "make";
  return key;
}

ShellCode shellCode(const std::vector<std::string>& args) {
  ShellCode out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--") {
      if (more) out.script = args[i + 1], out.code = kCodeScript;
      else out.code = kCodeStdin;
      return out;
    }
    if (a == "--rcfile" || a == "--init-file") {
      // The walk goes on after this, so a start-up file is reported along with whatever code
      // follows.
      if (more) out.startup = args[++i];
      continue;
    }
    if (a == "-C" || a.starts_with("--init-command") || a.starts_with("--command")) {
      out.code = kCodeInline;
      return out;
    }
    if (a == "-o" || a == "+o" || a == "-O" || a == "+O") {
      // The option's name is skipped, or it would be taken for the script.
      ++i;
      continue;
    }
    if (a.starts_with("--") || a == "-") continue;
    if (a.size() == 1 || !(a[0] == '-' || a[0] == '+')) {
      out.script = a, out.code = kCodeScript;
      return out;
    }
    // Finds c anywhere in a cluster, such as "-lc". Words starting with a plus do not count.
    if (a[0] == '-' && a.find('c', 1) != std::string::npos) {
      out.code = kCodeInline;
      return out;
    }
    // In "-eo pipefail" the closing o takes the next word, which would otherwise look like a
    // script.
    if (a.back() == 'o' || a.back() == 'O') ++i;
  }
  out.code = kCodeStdin;
  return out;
}

ScriptCode interpCode(std::string_view name, const std::vector<std::string>& args, std::string_view cwd) {
  const std::string key = interpKey(name);
  if (key == "bun" || key == "deno") return runnerCode(args);
  if (key == "make") return makeCode(args, cwd);
  const OptionTable& t = tableFor(key);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--") return more ? ScriptCode{args[i + 1], kCodeScript} : ScriptCode{"", kCodeStdin};
    if (a == "-") return {"", kCodeStdin};
    // "--import=./x.js" splits into the option "--import" and its value; without an equals sign
    // substr keeps the whole argument.
    const size_t eq = a.find('=');
    const std::string_view opt = std::string_view(a).substr(0, eq);
    const bool hasValue = eq != std::string::npos;
    if (In(t.codeFile, opt)) {
      if (hasValue) return {a.substr(eq + 1), kCodeScript};
      if (more) return {args[i + 1], kCodeScript};
      continue;
    }
    if (In(t.code, opt)) return {"", kCodeInline};
    if (In(t.module, opt)) return {"", kCodeModule};
    if (In(t.takesValue, opt)) {
      // A value attached with an equals sign is already part of this argument, so only a separate
      // one is skipped.
      if (!hasValue) ++i;
      continue;
    }
    if (a.starts_with("--")) continue;
    if (!a.starts_with("-") || a.size() == 1) {
      if (key == "java") return {"", kCodeModule};  // a class name
      return {a, kCodeScript};
    }
    if (!t.runTogether) continue;
    for (size_t k = 1; k < a.size(); ++k) {
      const std::string one = std::string("-") + a[k];
      if (In(t.code, one)) return {"", kCodeInline};
      if (In(t.module, one)) return {"", kCodeModule};
      // The rest of the cluster is this option's value.
      if (In(t.codeFile, one) || In(t.takesValue, one)) break;
    }
  }
  return {"", kCodeStdin};
}

ScriptCode makeCode(const std::vector<std::string>& args, std::string_view cwd) {
  std::string dir(cwd);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if ((a == "-f" || a == "--file" || a == "--makefile") && more) return {inFolder(dir, args[i + 1]), kCodeScript};
    if (a.starts_with("--file=")) return {inFolder(dir, a.substr(7)), kCodeScript};
    // Folders add up: from /w, "-C a -C b" looks in /w/a/b.
    if ((a == "-C" || a == "--directory") && more) dir = inFolder(dir, args[++i]);
  }
  // The order decides when several exist: the first name found wins.
  for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
    std::string p = inFolder(dir, name);
    if (fileExists(p)) return {p, kCodeScript};
  }
  // With no default makefile present the answer is still a path, so callers must not assume that
  // the file exists.
  return {inFolder(dir, "Makefile"), kCodeScript};
}

}  // namespace qvl::classify::detail
