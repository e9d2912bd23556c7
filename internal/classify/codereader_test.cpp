/*
 * Checks, mostly from argument lists alone, what code a shell, an interpreter or make runs: a
 * script file, inline code, a module or standard input. Table rows pair an argument list, program
 * first, with the wanted result, and a loop feeds them to shellCode, interpCode or makeCode. The
 * shell and interpreter rows may name paths that don't exist, since nothing is opened for them.
 * Make's default file depends on the folder's contents, so its tests build temporary folders
 * first.
 */
#include "classify/internal.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace qvl::classify {
namespace {

using namespace detail;

using Args = std::vector<std::string>;

// The blank depends on s being empty, not on the position, so a leading empty argument leaves no
// trace in the failure message.
std::string Show(const Args& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// An option's value must not be taken for the script. In "bash -eo pipefail x.sh" the o ending the
// bundle uses up pipefail, which leaves x.sh; in "bash +O extglob run.sh -c" the -c follows the
// script and is the script's own argument.
TEST(CodeReader, Shells) {
  struct Case {
    Args args;
    ShellCode want;
  } cases[] = {
      {{"bash"}, {"", kCodeStdin, ""}},
      {{"bash", "-c", "echo hi"}, {"", kCodeInline, ""}},
      {{"zsh", "-lc", "echo hi"}, {"", kCodeInline, ""}},
      {{"fish", "-C", "echo hi"}, {"", kCodeInline, ""}},
      {{"fish", "--init-command=echo"}, {"", kCodeInline, ""}},
      {{"fish", "--command", "echo"}, {"", kCodeInline, ""}},
      {{"bash", "-o", "errexit", "run.sh"}, {"run.sh", kCodeScript, ""}},
      {{"bash", "+O", "extglob", "run.sh", "-c"}, {"run.sh", kCodeScript, ""}},
      {{"bash", "-eo", "pipefail", "x.sh"}, {"x.sh", kCodeScript, ""}},
      {{"bash", "--rcfile", "/tmp/rc"}, {"", kCodeStdin, "/tmp/rc"}},
      {{"bash", "--init-file", "rc", "job.sh"}, {"job.sh", kCodeScript, "rc"}},
      {{"bash", "--rcfile"}, {"", kCodeStdin, ""}},
      {{"sh", "--", "-weird.sh"}, {"-weird.sh", kCodeScript, ""}},
      {{"sh", "--"}, {"", kCodeStdin, ""}},
      {{"sh", "-s"}, {"", kCodeStdin, ""}},
      {{"sh", "-", "--login", "-i"}, {"", kCodeStdin, ""}},
      {{"sh", "x"}, {"x", kCodeScript, ""}},
      {{"sh", "+x", "a.sh"}, {"a.sh", kCodeScript, ""}},
      {{"sh", "+c", "a.sh"}, {"a.sh", kCodeScript, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(shellCode(c.args), c.want) << Show(c.args);
}

TEST(CodeReader, InterpreterKeys) {
  EXPECT_EQ(interpKey("python3.12"), "python");
  EXPECT_EQ(interpKey("Python"), "python");
  EXPECT_EQ(interpKey("pypy3"), "python");
  EXPECT_EQ(interpKey("perl5.38"), "perl");
  EXPECT_EQ(interpKey("gmake"), "make");
  EXPECT_EQ(interpKey("luajit"), "luajit");
  EXPECT_EQ(interpKey("7z"), "7z");
  // With nothing but digits and dots, the whole name is stripped and the key is empty.
  EXPECT_EQ(interpKey("3.11"), "");
}

// Many rows turn on which options take a value, as a mistake there shifts what counts as the
// script: python's -W uses up "ignore" and leaves app.py. Code loaded ahead of the main script is
// what gets reported, so node with --require ./hook.js yields the hook, not main.js.
TEST(CodeReader, Interpreters) {
  struct Case {
    Args args;
    ScriptCode want;
  } cases[] = {
      // python
      {{"python3.12", "-m", "http.server"}, {"", kCodeModule}},
      {{"Python", "-c", "print(1)"}, {"", kCodeInline}},
      {{"python3", "-W", "ignore", "app.py"}, {"app.py", kCodeScript}},
      {{"python3", "-Wd", "app.py"}, {"app.py", kCodeScript}},
      {{"python3", "-Wc", "app.py"}, {"app.py", kCodeScript}},  // "c" is -W's value, not code
      {{"python3", "-Ic", "x"}, {"", kCodeInline}},
      {{"python3", "-Bm", "pip"}, {"", kCodeModule}},
      {{"python3", "--check-hash-based-pycs", "always", "a.py"}, {"a.py", kCodeScript}},
      {{"python3", "--check-hash-based-pycs=never", "a.py"}, {"a.py", kCodeScript}},
      {{"python3", "-"}, {"", kCodeStdin}},
      {{"python3", "--", "a.py"}, {"a.py", kCodeScript}},
      {{"python3", "--"}, {"", kCodeStdin}},
      {{"python3"}, {"", kCodeStdin}},
      {{"python3", "-u", "--verbose"}, {"", kCodeStdin}},
      // node: options are not run together
      {{"node", "--require", "./hook.js", "main.js"}, {"./hook.js", kCodeScript}},
      {{"node", "--import=./x.mjs", "main.js"}, {"./x.mjs", kCodeScript}},
      {{"node", "-pe", "main.js"}, {"main.js", kCodeScript}},
      {{"node", "-e", "1"}, {"", kCodeInline}},
      {{"node", "--title", "t", "srv.js"}, {"srv.js", kCodeScript}},
      {{"node", "--require"}, {"", kCodeStdin}},
      // java
      {{"java", "-jar", "app.jar"}, {"app.jar", kCodeScript}},
      {{"java", "com.example.Main"}, {"", kCodeModule}},
      {{"java", "-cp", "/opt/lib", "Main"}, {"", kCodeModule}},
      {{"java", "--module", "m/x.Main"}, {"", kCodeModule}},
      // deno and bun
      {{"deno", "run", "main.ts"}, {"main.ts", kCodeScript}},
      {{"deno", "run", "-A", "./srv/main"}, {"./srv/main", kCodeScript}},
      {{"deno", "repl"}, {"", kCodeInline}},
      {{"bun", "eval", "1"}, {"", kCodeInline}},
      {{"deno", "run", "npm:cowsay"}, {"", kCodeModule}},
      {{"deno"}, {"", kCodeModule}},
      // osascript
      {{"osascript", "-e", "display dialog 1"}, {"", kCodeInline}},
      {{"osascript", "-l", "JavaScript", "/tmp/x.js"}, {"/tmp/x.js", kCodeScript}},
      {{"osascript"}, {"", kCodeStdin}},
      {{"osascript", "-ss", "a.scpt"}, {"a.scpt", kCodeScript}},
      // others with their own rows
      {{"perl5.38", "-I", "lib", "-E", "say 1"}, {"", kCodeInline}},
      {{"perl", "-ne", "print"}, {"", kCodeInline}},
      {{"ruby", "-rjson", "x.rb"}, {"x.rb", kCodeScript}},
      {{"ruby", "-r", "./evil.rb", "x.rb"}, {"./evil.rb", kCodeScript}},
      {{"php", "-f", "index.php"}, {"index.php", kCodeScript}},
      {{"php", "-d", "x=1", "-r", "echo 1;"}, {"", kCodeInline}},
      {{"lua5.4", "-e", "x=1"}, {"", kCodeInline}},
      {{"luajit", "-l", "mod"}, {"mod", kCodeScript}},
      {{"swift", "-I", "inc", "main.swift"}, {"main.swift", kCodeScript}},
      {{"swift", "-e", "print(1)"}, {"", kCodeInline}},
      // unknown keys
      {{"tclsh", "-e", "puts 1"}, {"", kCodeInline}},
      {{"Rscript", "-c", "1"}, {"", kCodeInline}},
      {{"Rscript", "job.R"}, {"job.R", kCodeScript}},
      {{"Rscript", "-xe", "1"}, {"", kCodeInline}},
  };
  // The folder /w must not show up in a result: it matters to make alone, and other script paths
  // come back as given.
  for (const auto& c : cases) EXPECT_EQ(interpCode(c.args[0], c.args, "/w"), c.want) << Show(c.args);
}

TEST(CodeReader, Make) {
  testutil::TempDir dir;
  const std::string& d = dir.Path();
  // The files in has and gnu pin the order of the default names: GNUmakefile, makefile, Makefile.
  // Where the volume ignores case, both writes into has reach one file and the wanted answer still
  // holds.
  testutil::WriteText(d + "/has/makefile", "all:\n");
  testutil::WriteText(d + "/has/Makefile", "all:\n");
  testutil::WriteText(d + "/gnu/GNUmakefile", "all:\n");
  testutil::WriteText(d + "/gnu/makefile", "all:\n");

  // Folders given with -C add up: a and then ../has end in has, although a is never created, so
  // the path is worked out as text. An absolute -f path is wanted untouched, ".." included.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"make"}, d + "/Makefile"},
      {{"make", "-C", "sub"}, d + "/sub/Makefile"},
      {{"make", "-C", "has"}, d + "/has/makefile"},
      {{"make", "--directory", d + "/gnu"}, d + "/gnu/GNUmakefile"},
      {{"make", "-C", "a", "-C", "../has", "all"}, d + "/has/makefile"},
      {{"make", "-f", "/abs/../rules.mk"}, "/abs/../rules.mk"},
      {{"make", "-C", "sub", "-f", "build.mk"}, d + "/sub/build.mk"},
      {{"gmake", "--file=x.mk"}, d + "/x.mk"},
      {{"make", "--makefile", "m.mk", "-C", "sub"}, d + "/m.mk"},
      {{"make", "-f"}, d + "/Makefile"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeCode(c.args, d), (ScriptCode{c.want, kCodeScript})) << Show(c.args);
    // The general entry must hand both make and gmake to the make reader, working folder included.
    EXPECT_EQ(interpCode(c.args[0], c.args, d), (ScriptCode{c.want, kCodeScript})) << Show(c.args);
  }
}

TEST(CodeReader, MakeDefaultFileIsLookedAtWithoutFollowingALink) {
  testutil::TempDir dir;
  // The target doesn't exist, so a look that followed the link would find nothing and the answer
  // would become Makefile.
  ASSERT_EQ(symlink("/nonexistent/target", (dir / "makefile").c_str()), 0);
  EXPECT_EQ(makeCode({"make"}, dir.Path()).script, dir / "makefile");
}

}  // namespace
}  // namespace qvl::classify
