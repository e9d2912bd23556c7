/*
 * Checks command-line parsing and the help page against a small made-up command tree. Each test
 * builds its own Fixture, hands Parse a list of words and compares the command it picked, the
 * flags it changed, the remaining arguments or the exact error text. Parsed values land in the
 * tree itself and in the Fixture's two bools, so the tests read results from there as well as from
 * Parse's return value. The handlers do nothing but return success.
 */
#include "cli/tree.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/cli.h"

namespace qvl::cli {
namespace {

// A small tree with every kind of flag and argument rule.
struct Fixture {
  std::unique_ptr<Command> root = NewCommand("app", "root");
  // The flags are bound to these members by address, so a Fixture has to stay where it was built
  // for as long as its tree is parsed.
  bool yes = false, json = false;
  Fixture() {
    root->Args = ArgRule::NoArgs();
    root->Version = "app 1\n";
    root->BoolVar(&json, "json", "", false, "", true).Hidden = true;
    root->BoolVar(&yes, "yes", "", false, "", true).Hidden = true;
    auto ok = [](Command&, const std::vector<std::string>&) -> Status { return Ok(); };
    root->Run = ok;
    auto& undo = root->Add(NewCommand("undo [on|off]", "undo"));
    undo.Args = ArgRule::MaxArgs(1);
    undo.Run = ok;
    // undo takes a free word and also has a child with a fixed name: "undo on" picks the child,
    // while "undo ON" stays on undo with one argument.
    auto& on = undo.Add(NewCommand("on", "on"));
    on.Args = ArgRule::NoArgs();
    on.Run = ok;
    auto& upd = root->Add(NewCommand("update", "update"));
    upd.Run = ok;
    upd.Bool("check", "", false, "");
    upd.BoolVar(&yes, "yes", "y", false, "");
    // Has neither a handler nor an argument rule; naming it alone must still parse.
    auto& ign = root->Add(NewCommand("ignore", "help only"));
    auto& add = ign.Add(NewCommand("add <pattern>", "add"));
    add.Args = ArgRule::ExactArgs(1);
    add.Run = ok;
    add.String("note", "n", "", "");
    add.Strings("baits", "b", {}, "");
    add.Int("uid", "", -1, "");
    auto& lists = root->Add(NewCommand("lists [<list> on|off]", "lists"));
    lists.Args = ArgRule::RangeArgs(0, 2);
    lists.Run = ok;
    auto& reader = root->Add(NewCommand("reader <path>...", "reader"));
    reader.Args = ArgRule::MinArgs(1);
    reader.Run = ok;
  }
};

// The flags a parse left changed, as "name=value" in name order.
std::string ChangedFlags(Command& c) {
  std::vector<std::string> out;
  for (Flag* f : c.AllFlags()) {
    // Changed means given on the command line, not different from the default: --yes=false is
    // listed as "yes=false" although false is the default.
    if (!f->Changed) continue;
    std::string v;
    switch (f->Kind) {
      case FlagKind::Bool: v = *f->B ? "true" : "false"; break;
      case FlagKind::String: v = *f->S; break;
      case FlagKind::Int: v = std::to_string(*f->I); break;
      // The bar shows where the list was split: "-b a,b --baits=c" gives [a|b|c], where an unsplit
      // value would read [a,b|c].
      case FlagKind::Strings: v = "[" + JoinStrings(*f->L, "|") + "]"; break;
    }
    out.push_back(f->Name + "=" + v);
  }
  // Sorted so that the expected strings don't depend on the order of AllFlags.
  std::sort(out.begin(), out.end());
  return JoinStrings(out, " ");
}

TEST(Parse, CommandFlagsPositionalsAndErrors) {
  struct Case {
    std::vector<std::string> argv;
    // A row with a non-empty err checks that text alone; its other three strings are ignored.
    std::string path, flags, args, err;
  };
  // The words leave out the program's name, so an empty list means the root command. Several rows
  // fix which reading wins: in "ignore add --note add pat" the second "add" is the flag's value,
  // and after "--" even "--json" is an argument.
  const Case cases[] = {
      {{}, "app", "", "", ""},
      {{"undo", "on"}, "app undo on", "", "", ""},
      {{"undo", "ON"}, "app undo", "", "ON", ""},  // names are exact and case-sensitive
      {{"--json", "undo", "on"}, "app undo on", "json=true", "", ""},
      {{"undo", "--yes", "on"}, "app undo on", "yes=true", "", ""},
      {{"undo", "on", "off"}, "", "", "", "unknown command \"off\" for \"app undo on\""},
      {{"undo", "a", "b"}, "", "", "", "accepts at most 1 arg(s), received 2"},
      {{"ignore", "add", "x", "--note", "", "-b", "a,b", "--baits=c"}, "app ignore add", "baits=[a|b|c] note=", "x",
       ""},
      {{"ignore", "add", "--note", "add", "pat"}, "app ignore add", "note=add", "pat", ""},
      {{"ignore", "--uid", "5", "add", "p"}, "app ignore add", "uid=5", "p", ""},
      {{"ignore", "add", "p", "--uid", "x"}, "", "", "", "invalid argument \"x\" for \"--uid\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"ignore", "add", "-nfoo", "p"}, "app ignore add", "note=foo", "p", ""},
      {{"ignore", "add", "p", "--note"}, "", "", "", "flag needs an argument: --note"},
      {{"ignore", "add", "p", "-n"}, "", "", "", "flag needs an argument: 'n' in -n"},
      {{"ignore", "add", "--", "--json", "-x"}, "", "", "", "accepts 1 arg(s), received 2"},
      {{"ignore", "add", "--", "--json"}, "app ignore add", "", "--json", ""},
      {{"ignore", "add", "-", "--yes=false"}, "app ignore add", "yes=false", "-", ""},
      {{"ignore", "add"}, "", "", "", "accepts 1 arg(s), received 0"},
      {{"ignore"}, "app ignore", "", "", ""},  // help only
      {{"update", "-y", "--check"}, "app update", "check=true yes=true", "", ""},
      {{"update", "--check=false"}, "app update", "check=false", "", ""},
      {{"update", "--check=maybe"}, "", "", "", "invalid argument \"maybe\" for \"--check\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"lists", "a", "on"}, "app lists", "", "a on", ""},
      {{"lists", "a", "on", "x"}, "", "", "", "accepts between 0 and 2 arg(s), received 3"},
      {{"reader"}, "", "", "", "requires at least 1 arg(s), only received 0"},
      {{"reader", "a", "b", "c"}, "app reader", "", "a b c", ""},
      {{"nope"}, "", "", "", "unknown command \"nope\" for \"app\""},
      {{"--nope"}, "", "", "", "unknown flag: --nope"},
      {{"-x"}, "", "", "", "unknown shorthand flag: 'x' in -x"},
      {{"---x"}, "", "", "", "bad flag syntax: ---x"},
      {{"undo", "\xff"}, "app undo", "", "\xff", ""},
      {{"\xff"}, "", "", "", "unknown command \"\\xff\" for \"app\""},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so values and Changed marks from one parse can't show up in the
    // next.
    Fixture fx;
    auto p = Parse(*fx.root, c.argv);
    const std::string what = JoinStrings(c.argv, " ");
    if (!c.err.empty()) {
      // A failed ASSERT leaves the whole test, so error() isn't read from a result that holds a
      // value.
      ASSERT_FALSE(p) << what;
      EXPECT_EQ(p.error().Text(), c.err) << what;
      continue;
    }
    ASSERT_TRUE(p) << what << ": " << p.error().Text();
    EXPECT_EQ(p->Cmd->CommandPath(), c.path) << what;
    EXPECT_EQ(ChangedFlags(*p->Cmd), c.flags) << what;
    EXPECT_EQ(JoinStrings(p->Args, " "), c.args) << what;
  }
}

TEST(Parse, HelpVersionAndShadowedYes) {
  Fixture fx;
  auto p = Parse(*fx.root, {"ignore", "add", "--help"});  // help comes before the argument count
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Help);
  p = Parse(*fx.root, {"-v"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Version);
  // update's own -y/--yes shadows the global one and binds the same value.
  Fixture fy;
  p = Parse(*fy.root, {"update", "--yes"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(fy.yes);
  // The root's yes flag has no short form, so "y" shows that the lookup found update's own.
  EXPECT_EQ(p->Cmd->Lookup("yes")->Shorthand, "y");
}

TEST(Help, DefaultPageOfACommand) {
  Fixture fx;
  auto* add = fx.root->Child("ignore")->Child("add");
  add->Example = "  app ignore add '/Applications/Foo.app/**'";
  add->Long = "Adds a rule.\n";
  // The page lists flags by name, adds a help flag nobody declared, and leaves out the root's
  // hidden --json and --yes. A default of -1 is printed, while empty strings and lists are not.
  // Flags without a description keep their padding, so the trailing spaces count.
  EXPECT_EQ(add->Help(),
            "Adds a rule.\n\n"
            "Usage:\n  app ignore add <pattern> [flags]\n\n"
            "Examples:\n  app ignore add '/Applications/Foo.app/**'\n\n"
            "Flags:\n"
            "  -b, --baits strings   \n"
            "  -h, --help            help for add\n"
            "  -n, --note string     \n"
            "      --uid int          (default -1)\n");
}

}  // namespace
}  // namespace qvl::cli
