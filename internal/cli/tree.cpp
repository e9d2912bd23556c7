/*
 * Turns a command line into a chosen command, its flag values and its positionals, then acts on
 * the result. Run adds the default commands and calls Parse, which descends the tree with Find,
 * gives the remaining words to ParseFlags and checks the number of positionals. Each Flag points
 * at storage held by a Command or supplied through BoolVar, so parsing writes straight into the
 * variables whose references were handed out at declaration. Commands and flags therefore have to
 * be declared before parsing. Parsing resets neither the values nor the Changed marks, so a second
 * parse of the same tree starts from what the first one left.
 */
#include "cli/tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace qvl::cli {

// ---- Flags ------------------------------------------------------------------

static std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count: "yes" or "tRUE" gives nullopt, which Flag::Set turns into an
  // error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Accepts an optional sign and decimal digits, nothing else: "+5" gives 5, while "", "-", "0x10"
// and "1 " are syntax errors.
static Result<long long> ParseInt(std::string_view s) {
  const std::string text(s);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The check comes before strtoll because strtoll skips leading blanks and stops quietly at the
  // first bad character, so "12x" would otherwise read as 12.
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
    return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(s)));
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(s)));
  return v;
}

// Writes through the pointer that matches Kind, which must not be null. Bool and Int are parsed
// before the store, so a bad value leaves the old one in place. Changed is read here but set by
// SetFlag.
Status Flag::Set(std::string_view value) {
  switch (Kind) {
    case FlagKind::Bool: {
      auto b = ParseBool(value);
      if (!b) return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(value)));
      *B = *b;
      return Ok();
    }
    case FlagKind::String:
      *S = std::string(value);
      return Ok();
    case FlagKind::Int: {
      auto v = ParseInt(value);
      if (!v) return Fail(v.error());
      *I = *v;
      return Ok();
    }
    case FlagKind::Strings: {
      std::vector<std::string> items;
      if (!value.empty()) items = Split(value, ",");
      // The first occurrence replaces the default and later ones append. With default [z], "--x
      // a,b --x c" ends as [a, b, c]. An empty first value just clears the list.
      if (!Changed) L->clear();
      L->insert(L->end(), items.begin(), items.end());
      return Ok();
    }
  }
  return Ok();
}

std::string Flag::TypeName() const {
  switch (Kind) {
    case FlagKind::Bool: return "bool";
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::Strings: return "strings";
  }
  return "";
}

// ---- Commands ---------------------------------------------------------------

std::unique_ptr<Command> NewCommand(std::string use, std::string short_help) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(short_help);
  return c;
}

// Without a space find returns npos, and substr then yields the whole of Use.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

// Joins the parent's path with the full Use, so the argument pattern stays: "kill <id>" under
// "app" gives "app kill <id> [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  // Every command has at least its help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Takes ownership and sets the back pointer that paths, Root and flag inheritance follow. The
// returned reference survives later additions, since the vector holds pointers and not the
// commands themselves.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// A command without a handler is available when at least one descendant can be reached through
// commands that are not hidden. Hiding a command thus also removes its subtree from this test.
bool Command::IsAvailable() const {
  if (Hidden) return false;
  // Only a "help" directly under the root is excluded, so that it alone does not make the root
  // look as if it had subcommands. Help() lists it by name instead.
  if (parent_ && Name() == "help" && parent_->parent_ == nullptr) return false;
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

// Each Flag is allocated on its own, so Flag pointers, such as those from AllFlags, stay valid
// when the list grows.
Flag& Command::AddFlag(Flag f, bool persistent) {
  auto& list = persistent ? persistent_ : local_;
  list.push_back(std::make_unique<Flag>(std::move(f)));
  return *list.back();
}

bool& Command::Bool(std::string name, std::string shorthand, bool def, std::string usage, bool persistent) {
  // A deque keeps references to its elements valid on push_back, which both the Flag's pointer and
  // the returned reference depend on. It also stores real bool objects, unlike std::vector<bool>,
  // so taking an address works.
  bools_.push_back(def);
  BoolVar(&bools_.back(), std::move(name), std::move(shorthand), def, std::move(usage), persistent);
  return bools_.back();
}

// Overwrites the bound variable with the default at once. The variable stays the caller's and must
// outlive any parse that may set the flag. NoOptDefVal "true" is what lets a bare "--name" switch
// it on.
Flag& Command::BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage,
                       bool persistent) {
  *p = def;
  return AddFlag({.Name = std::move(name), .Shorthand = std::move(shorthand), .Usage = std::move(usage),
                  .Kind = FlagKind::Bool, .DefValue = def ? "true" : "false", .NoOptDefVal = "true", .B = p},
                 persistent);
}

std::string& Command::String(std::string name, std::string shorthand, std::string def, std::string usage,
                             bool persistent) {
  strings_.push_back(def);
  AddFlag({.Name = std::move(name), .Shorthand = std::move(shorthand), .Usage = std::move(usage),
           .Kind = FlagKind::String, .DefValue = def, .S = &strings_.back()},
          persistent);
  return strings_.back();
}

long long& Command::Int(std::string name, std::string shorthand, long long def, std::string usage, bool persistent) {
  ints_.push_back(def);
  AddFlag({.Name = std::move(name), .Shorthand = std::move(shorthand), .Usage = std::move(usage),
           .Kind = FlagKind::Int, .DefValue = std::to_string(def), .I = &ints_.back()},
          persistent);
  return ints_.back();
}

std::vector<std::string>& Command::Strings(std::string name, std::string shorthand, std::vector<std::string> def,
                                           std::string usage, bool persistent) {
  // Built before def is moved into lists_, as def can no longer be relied on afterwards. An empty
  // list shows as "[]", which FlagUsages treats as no default.
  const std::string shown = "[" + JoinStrings(def, ",") + "]";
  lists_.push_back(std::move(def));
  AddFlag({.Name = std::move(name), .Shorthand = std::move(shorthand), .Usage = std::move(usage),
           .Kind = FlagKind::Strings, .DefValue = shown, .L = &lists_.back()},
          persistent);
  return lists_.back();
}

// Creates the help and version flags on first need, each at most once per command. They point at
// this object's own help_ and version_, so the command must not be moved afterwards.
void Command::EnsureBuiltinFlags() {
  auto taken = [&](std::string_view name, std::string_view shorthand) {
    bool name_taken = false, short_taken = false;
    for (Command* c = this; c; c = c->parent_) {
      for (auto* list : {&c->local_, &c->persistent_}) {
        // An ancestor's local flags are not accepted by this command, so they cannot collide with
        // its built-in flags.
        if (c != this && list == &c->local_) continue;
        for (const auto& f : *list) {
          name_taken |= f->Name == name;
          short_taken |= !shorthand.empty() && f->Shorthand == shorthand;
        }
      }
    }
    return std::pair{name_taken, short_taken};
  };
  if (!help_flag_) {
    // A declared or inherited flag called "help" suppresses the built-in one, and help_ then stays
    // false. If only "h" is in use, the built-in flag is still created but without its shorthand.
    auto [n, s] = taken("help", "h");
    if (!n) {
      help_flag_ = std::make_unique<Flag>(Flag{.Name = "help", .Shorthand = s ? "" : "h", .Usage = "help for " + Name(),
                                               .Kind = FlagKind::Bool, .DefValue = "false", .NoOptDefVal = "true",
                                               .B = &help_});
    }
  }
  if (!version_flag_ && !Version.empty()) {
    auto [n, s] = taken("version", "v");
    if (!n) {
      version_flag_ = std::make_unique<Flag>(Flag{.Name = "version", .Shorthand = s ? "" : "v",
                                                  .Usage = "version for " + Name(), .Kind = FlagKind::Bool,
                                                  .DefValue = "false", .NoOptDefVal = "true", .B = &version_});
    }
  }
}

// The order decides who wins: own local, own persistent, built-in, then ancestors' persistent
// flags from the nearest upwards. A name already in the list shadows later ones, so a parent's
// "out" is dropped when the command has its own.
std::vector<Flag*> Command::AllFlags() {
  EnsureBuiltinFlags();
  std::vector<Flag*> out;
  auto has = [&](const std::string& name) {
    return std::any_of(out.begin(), out.end(), [&](Flag* f) { return f->Name == name; });
  };
  for (auto* list : {&local_, &persistent_})
    for (auto& f : *list)
      if (!has(f->Name)) out.push_back(f.get());
  if (help_flag_ && !has("help")) out.push_back(help_flag_.get());
  if (version_flag_ && !has("version")) out.push_back(version_flag_.get());
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_)
      if (!has(f->Name)) out.push_back(f.get());
  return out;
}

Flag* Command::Lookup(std::string_view name) {
  for (Flag* f : AllFlags())
    if (f->Name == name) return f;
  return nullptr;
}

// ---- Finding the command ----------------------------------------------------

namespace {

Flag* ByName(const std::vector<Flag*>& flags, std::string_view name) {
  for (Flag* f : flags)
    if (f->Name == name) return f;
  return nullptr;
}

Flag* ByShort(const std::vector<Flag*>& flags, char c) {
  for (Flag* f : flags)
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c) return f;
  return nullptr;
}

// False for an unknown name too, so TakesNextArg treats an unknown flag as one that is followed by
// a value.
bool HasNoOptDefVal(const std::vector<Flag*>& flags, std::string_view name) {
  Flag* f = ByName(flags, name);
  return f && !f->NoOptDefVal.empty();
}

bool ShortHasNoOptDefVal(const std::vector<Flag*>& flags, std::string_view name) {
  if (name.empty()) return false;
  Flag* f = ByShort(flags, name[0]);
  return f && !f->NoOptDefVal.empty();
}

// A flag word whose value is the next argument ("--name value", "-n value").
bool TakesNextArg(const std::vector<Flag*>& flags, std::string_view s) {
  // A bare "--" would also pass this test, because its empty name matches no flag. The callers
  // must therefore check for "--" first.
  if (s.starts_with("--") && s.find('=') == std::string_view::npos && !HasNoOptDefVal(flags, s.substr(2))) return true;
  // Only a lone shorthand of exactly two characters qualifies. In "-n5" the value is already
  // attached.
  return s.starts_with("-") && s.find('=') == std::string_view::npos && s.size() == 2 &&
         !ShortHasNoOptDefVal(flags, s.substr(1));
}

// The words that may name subcommands: flags and their values left out.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, Command& c) {
  const auto flags = c.AllFlags();
  std::vector<std::string> commands;
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (TakesNextArg(flags, s)) {
      // Here i is already past the flag. If one word or none is left, it can only be the flag's
      // value, so no command name can follow: for {"--n", "5"}, 2 - 1 <= 1 ends the scan.
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    // Flags with attached values end up here and are dropped alone, without the next word. An
    // empty word or a single "-" never names a command.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// The arguments without the first word `x` that stands where a subcommand may.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, Command& c, const std::string& x) {
  const auto flags = c.AllFlags();
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    // Uses the same test as StripFlags, so both agree on which words are values. In {"--n",
    // "kill", "kill", "7"} with x "kill", the first "kill" belongs to --n and the second is
    // removed, leaving {"--n", "kill", "7"}.
    if (TakesNextArg(flags, s)) {
      ++pos;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

struct Found {
  Command* cmd;
  std::vector<std::string> args;
};

// Descends one level per matching word and returns the deepest command reached, with the flags
// still among its args. Just the first non-flag word is compared with the children. If it matches
// none, the search stops there and the word stays as a positional.
Found Find(Command& c, const std::vector<std::string>& args) {
  const auto words = StripFlags(args, c);
  if (words.empty()) return {&c, args};
  if (Command* next = c.Child(words[0])) return Find(*next, ArgsMinusFirst(args, c, words[0]));
  return {&c, args};
}

// Applies the command's count rule to the positionals alone, as flags and their values are gone by
// now. Exact compares with min, and AtLeast ignores max, which MinArgs leaves at 0.
Status CheckArgs(Command& c, const std::vector<std::string>& args) {
  const auto& r = c.Args;
  const int n = static_cast<int>(args.size());
  switch (r.kind) {
    case ArgRule::Any: return Ok();
    case ArgRule::None:
      // A surplus word is reported as an unknown command, since a mistyped subcommand name also
      // ends up here as a positional.
      if (n > 0) return Fail(fmt::format("unknown command {} for {}", Quote(args[0]), Quote(c.CommandPath())));
      return Ok();
    case ArgRule::Exact:
      if (n != r.min) return Fail(fmt::format("accepts {} arg(s), received {}", r.min, n));
      return Ok();
    case ArgRule::AtMost:
      if (n > r.max) return Fail(fmt::format("accepts at most {} arg(s), received {}", r.max, n));
      return Ok();
    case ArgRule::AtLeast:
      if (n < r.min) return Fail(fmt::format("requires at least {} arg(s), only received {}", r.min, n));
      return Ok();
    case ArgRule::Range:
      if (n < r.min || n > r.max)
        return Fail(fmt::format("accepts between {} and {} arg(s), received {}", r.min, r.max, n));
      return Ok();
  }
  return Ok();
}

std::string FlagDisplayName(const Flag& f) {
  return f.Shorthand.empty() ? "--" + f.Name : "-" + f.Shorthand + ", --" + f.Name;
}

Status SetFlag(Flag& f, std::string_view value) {
  if (auto st = f.Set(value); !st)
    return Fail(fmt::format("invalid argument {} for {} flag: {}", Quote(value), Quote(FlagDisplayName(f)),
                            st.error().Text()));
  // Set after the store, because Flag::Set uses the old mark to tell the first occurrence of a
  // list flag from later ones. A rejected value leaves it untouched.
  f.Changed = true;
  return Ok();
}

std::string QuoteChar(char c) {
  // Swaps the outer quotes for single ones. This relies on Quote putting exactly one character on
  // each side and keeps its escaping for the character itself.
  std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Parses the flags among `args` into the command's values; the positionals
// come back.
Result<std::vector<std::string>> ParseFlags(Command& c, std::vector<std::string> args) {
  // Values are stored as the words are read, so flags placed before a faulty word keep their new
  // values even though an error is returned.
  const auto flags = c.AllFlags();
  std::vector<std::string> positionals;
  size_t i = 0;
  while (i < args.size()) {
    const std::string s = args[i++];
    // A single "-" and an empty word count as positionals, not as flags.
    if (s.size() < 2 || s[0] != '-') {
      positionals.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is positional, even words that start with a dash.
        positionals.insert(positionals.end(), args.begin() + static_cast<long>(i), args.end());
        break;
      }
      std::string name = s.substr(2);
      // Rejects "---x" and "--=x". Reading name[0] is valid because s has at least three
      // characters here.
      if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
      std::optional<std::string> value;
      // Cuts at the first "=", so "--f=a=b" gives the value "a=b". "--f=" gives an empty value,
      // which is not the same as a missing one and does not consume the next word.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = ByName(flags, name);
      if (!f) return Fail("unknown flag: --" + name);
      if (!value) {
        // A flag with a NoOptDefVal never takes the next word: in "--verbose false" the flag
        // becomes true and "false" a positional. Other flags take the next word even if it starts
        // with a dash, as in "--n -5".
        if (!f->NoOptDefVal.empty()) value = f->NoOptDefVal;
        else if (i < args.size()) value = args[i++];
        else return Fail("flag needs an argument: " + s);
      }
      if (auto st = SetFlag(*f, *value); !st) return Fail(st.error());
      continue;
    }
    std::string shorts = s.substr(1);
    // One word may hold several shorthands. With a boolean v and an integer n, "-vn5" first sets v
    // to "true" and leaves "n5", then sets n to 5 and leaves nothing.
    while (!shorts.empty()) {
      const char ch = shorts[0];
      Flag* f = ByShort(flags, ch);
      if (!f) return Fail(fmt::format("unknown shorthand flag: {} in -{}", QuoteChar(ch), shorts));
      std::string value;
      std::string rest = shorts.substr(1);
      // Handles "-n=5", and is the way to give a boolean an explicit value, as in "-v=false". It
      // needs at least one character after the "=".
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (!f->NoOptDefVal.empty()) {
        value = f->NoOptDefVal;
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest.clear();
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Fail(fmt::format("flag needs an argument: {} in -{}", QuoteChar(ch), shorts));
      }
      if (auto st = SetFlag(*f, value); !st) return Fail(st.error());
      shorts = rest;
    }
  }
  return positionals;
}

}  // namespace

// A friend of Command that gives the free functions here access to its private flag state.
struct Parser {
  static bool HelpGiven(Command& c) { return c.help_; }
  static bool VersionGiven(Command& c) { return c.version_flag_ && c.version_; }
  // Lists the flags declared on the command plus its built-in ones, without inherited flags.
  // Help() uses it to separate "Flags" from "Global Flags".
  static std::vector<Flag*> LocalFlags(Command& c) {
    c.EnsureBuiltinFlags();
    std::vector<Flag*> out;
    for (auto* list : {&c.local_, &c.persistent_})
      for (auto& f : *list) out.push_back(f.get());
    if (c.help_flag_) out.push_back(c.help_flag_.get());
    if (c.version_flag_) out.push_back(c.version_flag_.get());
    return out;
  }
};

// The tree is searched before flags are parsed, because the command found decides which flags are
// accepted. A flag error wins over a help request, even if --help came earlier on the line.
Result<Parsed> Parse(Command& root, const std::vector<std::string>& argv) {
  auto [cmd, rest] = Find(root, argv);
  auto positionals = ParseFlags(*cmd, rest);
  if (!positionals) return Fail(positionals.error());
  Parsed p{.Cmd = cmd, .Args = std::move(*positionals)};
  // Help comes before version and before the count check, so "kill --help" works without the
  // required argument. A command without a handler also ends here unless its version was asked
  // for.
  if (Parser::HelpGiven(*cmd) || (!cmd->Runnable() && !Parser::VersionGiven(*cmd))) {
    p.Help = true;
    return p;
  }
  if (Parser::VersionGiven(*cmd)) {
    p.Version = true;
    return p;
  }
  if (auto st = CheckArgs(*cmd, p.Args); !st) return Fail(st.error());
  return p;
}

// ---- Help pages --------------------------------------------------------------

static std::string FlagUsages(std::vector<Flag*> flags) {
  // Sorts the by-value copy, so the caller's order is unaffected.
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->Name < b->Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (Flag* f : flags) {
    if (f->Hidden) continue;
    // Both forms put the long name at the same column: "  -n, " and the blank prefix are each six
    // characters wide.
    std::string line = f->Shorthand.empty() ? "      --" + f->Name : "  -" + f->Shorthand + ", --" + f->Name;
    std::string usage = f->Usage;
    std::string varname = f->Kind == FlagKind::Bool ? "" : f->TypeName();
    // With the usage "write to `path`", the value is shown as "path" in place of the type name,
    // and the text becomes "write to path". A single unpaired backquote is left as it is.
    if (auto a = usage.find('`'); a != std::string::npos)
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        varname = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + varname + usage.substr(b + 1);
      }
    if (!varname.empty()) line += " " + varname;
    if (!f->NoOptDefVal.empty() && !(f->Kind == FlagKind::Bool && f->NoOptDefVal == "true"))
      line += f->Kind == FlagKind::String ? "[=\"" + f->NoOptDefVal + "\"]" : "[=" + f->NoOptDefVal + "]";
    // The extra one keeps the padding below at one space or more, so the subtraction there cannot
    // wrap. The longest head ends up three spaces from its text.
    maxlen = std::max(maxlen, line.size() + 1);
    // Compares the default as text whatever the kind, so a string flag whose default is "0" or
    // "false" shows no default either.
    const bool zero = f->DefValue.empty() || f->DefValue == "false" || f->DefValue == "0" || f->DefValue == "[]";
    if (!zero) usage += f->Kind == FlagKind::String ? " (default " + Quote(f->DefValue) + ")"
                                                    : " (default " + f->DefValue + ")";
    lines.emplace_back(line, usage);
  }
  std::string out;
  for (const auto& [head, usage] : lines)
    out += head + " " + std::string(maxlen - head.size(), ' ') + " " + usage + "\n";
  return out;
}

static std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// HelpFunc replaces the entire page when it is set. Otherwise sections are added one by one, each
// bringing its own leading blank line, so an absent section leaves no gap.
std::string Command::Help() {
  if (HelpFunc) return HelpFunc(*this);
  std::string out;
  const std::string& top = Long.empty() ? Short : Long;
  if (!top.empty()) out += TrimRight(top) + "\n\n";
  const bool subs_available =
      std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
  // With neither a handler nor children there is nothing to invoke, so the page ends after the
  // description.
  if (!Runnable() && children_.empty()) return out;
  out += "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (subs_available) out += "\n  " + CommandPath() + " [command]";
  if (!Example.empty()) out += "\n\nExamples:\n" + Example;
  if (subs_available) {
    size_t pad = 11;
    // Hidden children count towards the width too, so a long hidden name widens the column.
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const auto& c : children_)
      if (c->IsAvailable() || c->Name() == "help")
        out += "\n  " + fmt::format("{:<{}}", c->Name(), pad) + " " + c->Short;
  }
  const std::string local = FlagUsages(Parser::LocalFlags(*this));
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(local);
  std::vector<Flag*> inherited;
  for (Flag* f : AllFlags()) {
    const auto own = Parser::LocalFlags(*this);
    // Compared by pointer, not by name. Shadowed ancestor flags do not appear, because AllFlags
    // has already left them out.
    if (std::find(own.begin(), own.end(), f) == own.end()) inherited.push_back(f);
  }
  const std::string global = FlagUsages(inherited);
  if (!global.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(global);
  if (subs_available) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

// ---- Running -----------------------------------------------------------------

static void Print(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

static std::string BashCompletion(Command& root) {
  std::string cases;
  std::string known;
  // Visits the tree depth first and adds one case arm per command. The root's path is "" and each
  // level appends a space and a name, so "now" under "kill" has the path " kill now". Hidden
  // commands are skipped with their subtrees.
  std::function<void(Command&, const std::string&)> walk = [&](Command& c, const std::string& path) {
    std::vector<std::string> words;
    for (const auto& ch : c.Children())
      if (!ch->Hidden) {
        words.push_back(ch->Name());
        known += (known.empty() ? "" : "|") + std::string("\"") + path + " " + ch->Name() + "\"";
      }
    for (Flag* f : c.AllFlags())
      if (!f->Hidden) words.push_back("--" + f->Name);
    cases += "    \"" + path + "\") opts=\"" + JoinStrings(words, " ") + "\" ;;\n";
    for (const auto& ch : c.Children())
      if (!ch->Hidden) walk(*ch, path + " " + ch->Name());
  };
  walk(root, "");
  const std::string n = root.Name();
  // The script rebuilds the path from the words before the cursor. "$path $w" starts with a space
  // just like the generated paths, and a word that extends no known path, such as a flag or a
  // positional, is skipped. With no known paths the pattern is "", which cannot match text
  // containing that space.
  return "# bash completion for " + n + "\n_" + n + "_complete() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i opts=\"\"\n"
         "  for ((i=1; i<COMP_CWORD; i++)); do\n    w=\"${COMP_WORDS[i]}\"\n"
         "    case \"$path $w\" in\n      " + (known.empty() ? std::string("\"\"") : known) +
         ") path=\"$path $w\" ;;\n    esac\n  done\n  case \"$path\" in\n" + cases +
         "  esac\n  COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n}\ncomplete -F _" + n + "_complete " + n + "\n";
}

// Adds each command only if the root has no child of that name, so a declared one takes precedence
// and repeated calls add nothing. The handlers keep a reference to root, which must stay at the
// same address while they can be called.
static void AddDefaultCommands(Command& root) {
  if (!root.Child("help")) {
    auto help = NewCommand("help [command]", "Help about any command");
    help->Long = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                 " help [path to command] for full details.";
    help->Run = [&root](Command&, const std::vector<std::string>& args) -> Status {
      auto [cmd, rest] = Find(root, args);
      // Find returns the root when the first word names no child. The notice is then followed by
      // the root's own page, and the call still succeeds.
      const bool unknown = cmd == &root && !args.empty();
      if (unknown) {
        std::vector<std::string> q;
        for (const auto& a : args) q.push_back("`" + a + "`");
        Print("Unknown help topic [" + JoinStrings(q, " ") + "]\n");
      }
      Print(cmd->Help());
      return Ok();
    };
    root.Add(std::move(help));
  }
  if (!root.Child("completion")) {
    auto comp = NewCommand("completion", "Generate the autocompletion script for the specified shell");
    comp->Hidden = true;
    auto bash = NewCommand("bash", "Generate the autocompletion script for bash");
    bash->Args = ArgRule::NoArgs();
    bash->Run = [&root](Command&, const std::vector<std::string>&) -> Status {
      Print(BashCompletion(root));
      return Ok();
    };
    comp->Add(std::move(bash));
    root.Add(std::move(comp));
  }
}

Status Run(Command& root, const std::vector<std::string>& argv) {
  // Has to precede Parse, otherwise "help" and "completion" would not be found as children of the
  // root.
  AddDefaultCommands(root);
  auto p = Parse(root, argv);
  if (!p) return Fail(p.error());
  if (p->Help) {
    Print(p->Cmd->Help());
    return Ok();
  }
  if (p->Version) {
    // Printed exactly as stored, with no line break added.
    Print(p->Cmd->Version);
    return Ok();
  }
  // Run is set at this point, because Parse marks a command without a handler as Help or Version,
  // and both have returned above.
  return p->Cmd->Run(*p->Cmd, p->Args);
}

}  // namespace qvl::cli
