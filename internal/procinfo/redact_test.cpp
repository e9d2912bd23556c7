/*
 * Checks which arguments RedactSecrets masks and which it leaves, and how JoinArgs quotes. The
 * masking cases are a table of input and expected lists run through one loop, covering both
 * separate arguments and whole command lines given to a shell.
 */
#include <gtest/gtest.h>

#include "procinfo/procinfo.h"

namespace qvl::procinfo {
namespace {

using Args = std::vector<std::string>;
// A std::string rather than the string_view itself, so that the cases can join it to literals with
// +.
const std::string H(kHidden);

// Rows with equal lists pin down what must stay: a switch with no value after it, a program name
// in another case, sudo without -S. In the row ending in -passwd, the scan masks index 4 after -P
// and goes on at 5; -passwd at 6 would mask from 8, past the 7 arguments.
TEST(RedactSecrets, MasksPasswordsOnCommandLines) {
  struct Case {
    Args in, want;
  } cases[] = {
      {{"security", "add-generic-password", "-a", "me", "-s", "x", "-w", "pass"},
       {"security", "add-generic-password", "-a", "me", "-s", "x", "-w", H}},
      // -w masks only after an add- command.
      {{"security", "find-generic-password", "-a", "me", "-s", "x", "-w", "pass"},
       {"security", "find-generic-password", "-a", "me", "-s", "x", "-w", "pass"}},
      {{"/usr/bin/security", "unlock-keychain", "-p", "secret", "login.keychain"},
       {"/usr/bin/security", "unlock-keychain", "-p", H, "login.keychain"}},
      {{"security", "-p"}, {"security", "-p"}},
      {{"Security", "unlock-keychain", "-p", "secret"}, {"Security", "unlock-keychain", "-p", "secret"}},
      {{"dscl", ".", "-passwd", "/Users/bob", "old", "new"}, {"dscl", ".", "-passwd", "/Users/bob", H, H}},
      {{"dscl", ".", "-authonly", "bob", "secret", "more"}, {"dscl", ".", "-authonly", "bob", H, "more"}},
      {{"dscl", "/Local/Default", "AuthOnly", "bob"}, {"dscl", "/Local/Default", "AuthOnly", "bob"}},
      {{"dscl", "-u", "admin", "-P", "pw", ".", "-passwd"}, {"dscl", "-u", "admin", "-P", H, ".", "-passwd"}},
      {{"sysadminctl", "-adminPassword", "-", "-newPassword", "x"},
       {"sysadminctl", "-adminPassword", "-", "-newPassword", H}},
      {{"sysadminctl", "-newPassword"}, {"sysadminctl", "-newPassword"}},
      // Whole command lines handed to a shell.
      {{"sh", "-c", "echo pw | sudo -S true"}, {"sh", "-c", "echo " + H + " | sudo -S true"}},
      {{"sh", "-c", "dscl . -passwd /Users/bob old new"}, {"sh", "-c", "dscl . -passwd /Users/bob " + H + " " + H}},
      {{"sh", "-c", "dscl . -passwd /Users/bob new; ls"}, {"sh", "-c", "dscl . -passwd /Users/bob " + H + "; ls"}},
      {{"bash", "-c", "DSCL . authonly bob 'my pass' ; ls"}, {"bash", "-c", "DSCL . authonly bob " + H + " ; ls"}},
      {{"sh", "-c", "dscl -u admin -P \"p \\\" w\" . -read /Users/x"},
       {"sh", "-c", "dscl -u admin -P " + H + " . -read /Users/x"}},
      {{"zsh", "-c", "security unlock-keychain -p 'a b' x"}, {"zsh", "-c", "security unlock-keychain -p " + H + " x"}},
      {{"sh", "-c", "printf '%s\\n' \"p w\" | /usr/bin/sudo -k -S ls"},
       {"sh", "-c", "printf '%s\\n' " + H + " | /usr/bin/sudo -k -S ls"}},
      // A rule never reaches into the next command of a pipeline.
      {{"sh", "-c", "dscl . -list /Users | grep -P foo"}, {"sh", "-c", "dscl . -list /Users | grep -P foo"}},
      {{"sh", "-c", "echo pw | sudo true"}, {"sh", "-c", "echo pw | sudo true"}},
      {{"ls", "-la", "my file"}, {"ls", "-la", "my file"}},
      {{}, {}},
  };
  // EXPECT_EQ lets the later rows run after a failure, and the joined input tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << JoinArgs(c.in);
}

// The characters in a=b,c%:@+ need no quotes, while an empty argument and a lone ~ do.
TEST(JoinArgs, QuotesForTheShell) {
  EXPECT_EQ(JoinArgs({"a", "", "it's", "x y", "$HOME", "plain-arg_1.txt", "~", "a=b,c%:@+"}),
            "a '' 'it'\\''s' 'x y' '$HOME' plain-arg_1.txt '~' a=b,c%:@+");
  // This list repeats kSpecial from JoinArgs; a character added there is tested only once it is
  // added here too.
  for (char c : std::string(" \t\n'\"\\$`|&;<>()*?[]{}!#~"))
    EXPECT_EQ(JoinArgs({std::string("a") + c}).front(), '\'') << c;
  // No arguments give an empty line, unlike one empty argument, which gives a pair of quotes.
  EXPECT_EQ(JoinArgs({}), "");
}

}  // namespace
}  // namespace qvl::procinfo
