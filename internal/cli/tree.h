// A small command tree with the parsing rules the command line is written
// against: flags anywhere among the positionals, persistent flags of the
// ancestors accepted by every command (a command's own flag of the same name
// shadows them), "--" ending the flags, exact case-sensitive command names,
// argument-count rules, `--help`/`-h` on every command, `--version` on the
// root, and generated help pages. The parser prints nothing: errors come back
// as values.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::cli {

enum class FlagKind { Bool, String, Int, Strings };

struct Flag {
  std::string Name;
  std::string Shorthand;  // one character or empty
  std::string Usage;      // a word in backquotes names the value in help
  FlagKind Kind = FlagKind::Bool;
  bool Hidden = false;
  bool Changed = false;  // given on the command line, even with an empty value
  std::string DefValue;  // the default as help shows it
  std::string NoOptDefVal;  // taken when given without a value ("true" for booleans)
  // Where the value lives (exactly one, by kind).
  bool* B = nullptr;
  std::string* S = nullptr;
  long long* I = nullptr;
  std::vector<std::string>* L = nullptr;

  // Parses and stores one occurrence; lists append after the first.
  Status Set(std::string_view value);
  std::string TypeName() const;
};

// The argument-count rule of a command.
struct ArgRule {
  enum Kind { Any, None, Exact, AtMost, AtLeast, Range } kind = Any;
  int min = 0, max = 0;
  static ArgRule AnyArgs() { return {}; }
  static ArgRule NoArgs() { return {None}; }
  static ArgRule ExactArgs(int n) { return {Exact, n, n}; }
  static ArgRule MaxArgs(int n) { return {AtMost, 0, n}; }
  static ArgRule MinArgs(int n) { return {AtLeast, n, 0}; }
  static ArgRule RangeArgs(int a, int b) { return {Range, a, b}; }
};

struct Group {
  std::string ID;
  std::string Title;
};

class Command;
using Handler = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  std::string Use;  // name, then the argument pattern: "kill <alert-id>"
  std::string Short;
  std::string Long;
  std::string Example;
  std::string GroupID;
  bool Hidden = false;
  ArgRule Args;
  Handler Run;  // none: the command only shows its help
  std::vector<Group> Groups;  // help groups of the children (the root's)
  std::string Version;        // set on the root: --version/-v prints it
  // Replaces the generated help page of this command (the root's page).
  std::function<std::string(const Command&)> HelpFunc;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command& Add(std::unique_ptr<Command> child);
  // The child with exactly this name, or null.
  Command* Child(std::string_view name) const;
  bool Runnable() const { return static_cast<bool>(Run); }
  bool IsAvailable() const;

  // Flags of this command only; Persistent ones are inherited by descendants.
  bool& Bool(std::string name, std::string shorthand, bool def, std::string usage, bool persistent = false);
  std::string& String(std::string name, std::string shorthand, std::string def, std::string usage,
                      bool persistent = false);
  long long& Int(std::string name, std::string shorthand, long long def, std::string usage, bool persistent = false);
  std::vector<std::string>& Strings(std::string name, std::string shorthand, std::vector<std::string> def,
                                    std::string usage, bool persistent = false);
  // Binds an existing value as a flag.
  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage,
                bool persistent = false);

  // The flag as this command sees it: its own, then its ancestors' persistent
  // ones; null when there is none.
  Flag* Lookup(std::string_view name);
  // Every flag this command accepts: own first, then inherited (names that
  // are already there are shadowed), then --help and (root) --version.
  std::vector<Flag*> AllFlags();
  // Was the flag given?
  bool Changed(std::string_view name) { auto* f = Lookup(name); return f && f->Changed; }

  // The generated help page (or HelpFunc's).
  std::string Help();

 private:
  Flag& AddFlag(Flag f, bool persistent);
  void EnsureBuiltinFlags();
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> local_, persistent_;
  std::unique_ptr<Flag> help_flag_, version_flag_;
  bool help_ = false, version_ = false;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<std::vector<std::string>> lists_;
  friend struct Parser;
};

std::unique_ptr<Command> NewCommand(std::string use, std::string short_help = {});

// One parse of a command line (arguments after the program name).
struct Parsed {
  Command* Cmd = nullptr;            // the command found (also on most errors)
  std::vector<std::string> Args;     // positionals, "--" and flags removed
  bool Help = false;                 // --help given, or a command without handler
  bool Version = false;              // --version given on the root
};
// Finds the command, parses its flags and checks the argument count. The
// error, when there is one, is the parser's sentence.
Result<Parsed> Parse(Command& root, const std::vector<std::string>& argv);

// Parses and runs: the handler, the help page or the version, printed to
// standard output. Adds the `help [command]` and hidden `completion` commands
// to the root when they are missing.
Status Run(Command& root, const std::vector<std::string>& argv);

}  // namespace qvl::cli
