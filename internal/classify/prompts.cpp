/*
 * Works out from a program's path and arguments whether it is asking for a password, checking one
 * or using the keychain, then judges who is behind it. PromptOf matches the command line of a few
 * tools and fills in a description; an empty description means nothing was recognised. JudgePrompt
 * takes the chain of processes from the prompt upwards, finds the first ancestor that explains it
 * (a typed shell, an agent or an app), examines the links below that stop and turns the findings
 * into a level with one reason. NoteWindow and LinkedWindow share a short, lock-guarded list of
 * shown windows, through which a later prompt can be tied to an earlier window by the processes
 * they have in common.
 */
#include "classify/prompts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/files.h"
#include "base/guarded.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/agents.h"
#include "classify/internal.h"
#include "paths/paths.h"

namespace qvl::classify {
namespace detail {

namespace {

// The answers of stopsAt, which JudgePrompt compares by value; an empty view means the link is no
// stop.
constexpr std::string_view kStopTyped = "typed";
constexpr std::string_view kStopAgent = "agent";
constexpr std::string_view kStopApp = "app";

// The closing slash keeps a sibling such as "/var/tmp2/x" from matching "/var/tmp/".
constexpr std::array<std::string_view, 3> kScratchRoots = {"/var/folders/", "/var/tmp/", "/private/var/tmp/"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ---- Recognising a prompt --------------------------------------------------

std::string dsclCheck(const std::vector<std::string>& args) {
  // The first hit decides. For {"dscl", ".", "-authonly", "anna"} the verb is at index 2 and the
  // sentence names anna; a password following the name is not copied into it.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string a = ToLower(args[i]);
    // The second argument is the data source, so a user called "-authonly"
    // there is no check.
    if ((a == "-authonly" || a == "authonly") && i >= 2) {
      if (i + 1 < args.size()) return "checked whether a password is " + args[i + 1] + "'s with dscl -authonly";
      return "checked whether a password is right with dscl -authonly";
    }
    // Compared as written, not through the lower-cased copy, so that "-p" does not count as "-P".
    if (args[i] == "-P") return "logged in to the directory with a password (dscl -P)";
  }
  return "";
}

// Looks only at sudo's own options, so a -S that belongs to the command being run, as in "sudo
// grep -S x", is not taken for sudo's.
std::string sudoPipe(const std::vector<std::string>& args) {
  constexpr std::string_view piped = "handed sudo a password through a pipe (sudo -S)";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stdin") return std::string(piped);
    if (a.empty()) continue;
    // "--" or the command itself: sudo's own options are over.
    if (a == "--" || !a.starts_with('-')) return "";
    // Short options may be bundled: in "-kS" the S is found at index 2. Long options are kept out,
    // since a capital S inside one means nothing here.
    if (!a.starts_with("--") && a.find('S', 1) != std::string::npos) return std::string(piped);
  }
  return "";
}

// A keychain item's name that is a browser's, also in the form of the item
// that holds a browser's storage key ("Chrome Safe Storage").
bool browserItem(std::string_view name) {
  // For "Brave Browser Safe Storage" the whole key is in no table, but cutting the 13 characters
  // of the suffix leaves "brave browser", which is.
  const std::string key = ToLower(TrimSpace(name));
  if (browserName(key)) return true;
  constexpr std::string_view suffix = " safe storage";
  return key.ends_with(suffix) && browserName(std::string_view(key).substr(0, key.size() - suffix.size()));
}

// security's find-*-password: the password is printed (-w, -g) and an
// account, label or service names a browser.
std::string browserKey(const std::vector<std::string>& args, size_t from) {
  // The option letters that take a value, and below them the ones whose value can name a browser.
  // A letter missing from the first list would have its value read as further options.
  constexpr std::string_view withValue = "acCDGjlsrdkSPt";
  constexpr std::string_view named = "als";
  bool printed = false;
  std::vector<std::string> names;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || !a.starts_with('-')) continue;
    // Reads bundled letters the way getopt does. In "-wa" followed by "Chrome", w marks the
    // password as printed and a, being last, takes the next argument; in "-sChrome" the value is
    // the rest of the same argument.
    for (size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'w' || c == 'g') printed = true;
      if (withValue.find(c) == std::string_view::npos) continue;
      std::optional<std::string> value;
      if (k + 1 < a.size())
        value = a.substr(k + 1);
      else if (i + 1 < args.size())
        value = args[++i];
      if (value && named.find(c) != std::string_view::npos) names.push_back(std::move(*value));
      // The rest of the argument was the value, so its letters must not be read as options: the w
      // in "-lwork" does not print anything.
      break;
    }
  }
  // Without -w or -g the password isn't shown, so a look-up that merely names a browser is not
  // reported.
  if (!printed) return "";
  for (const std::string& name : names)
    if (browserItem(name))
      return "read a browser's key out of your keychain (" + name +
             "): it unlocks the browser's saved passwords and cookies";
  return "";
}

}  // namespace

// Widens downloaded() by the scratch folders. It is used for programs and scripts alike: a
// signature alone doesn't make an app in such a place a stop, and a changeable script there is a
// catch.
bool downloadPlace(std::string_view path) {
  if (downloaded(path)) return true;
  for (std::string_view root : kScratchRoots)
    if (path.starts_with(root)) return true;
  return false;
}

// Tries the compiled form first, on the raw bytes, then the source form. Both marks of a form must
// be present, but their order and distance don't matter.
bool hiddenDialog(std::string_view content) {
  if (content.empty()) return false;
  // The event codes of a display dialog and of its hidden answer, as a
  // compiled script holds them.
  if (contains(content, "sysodlog") && contains(content, "htxt")) return true;
  const std::string lower = ToLower(content);
  // Blanks are dropped so that spacing and line breaks can't split the words: "display   dialog"
  // and "display ¬", newline, "dialog" both become "displaydialog".
  std::string squeezed;
  squeezed.reserve(lower.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    // "¬" continues a line of AppleScript; ToLower left the text valid UTF-8,
    // so these two bytes are that character.
    if (c == '\xc2' && i + 1 < lower.size() && lower[i + 1] == '\xac') {
      ++i;
      continue;
    }
    squeezed += c;
  }
  return contains(squeezed, "displaydialog") && contains(squeezed, "hiddenanswer");
}

// Follows osascript's arguments up to the script. Text given with -e wins over a file, and
// whatever comes after the script is left alone because it belongs to the script.
bool osaHiddenDialog(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> lines;
  std::optional<std::string> file;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-e" && i + 1 < args.size()) {
      lines.push_back(args[++i]);
      continue;
    }
    if (a.starts_with("-e") && a.size() > 2) {
      lines.push_back(a.substr(2));
      continue;
    }
    // These two options take a value; without the skip, "JavaScript" in "-l JavaScript" would be
    // taken for the script file.
    if (a == "-l" || a == "-s") {
      ++i;
      continue;
    }
    if (a.starts_with('-')) {
      if (lines.empty()) continue;
      break;
    }
    if (lines.empty()) file = a;
    break;
  }
  // Several -e options make up one script, so they are judged together: "display dialog" and
  // "hidden answer" may stand in different ones.
  if (!lines.empty()) return hiddenDialog(JoinStrings(lines, "\n"));
  // No script at all: it comes from standard input, which can't be read.
  if (!file || *file == "-") return false;
  std::string path = *file;
  if (!path.starts_with('/')) {
    // A relative path means nothing without the process's working folder, and resolving it against
    // this program's own folder would read the wrong file.
    if (cwd.empty()) return false;
    path = JoinPath(cwd, path);
  }
  return hiddenDialog(facts::ReadScript(paths::Lexical(path)));
}

// Skips the options in front of the subcommand, then looks at that subcommand alone. An empty
// answer means a use of the tool that isn't worth reporting.
std::string keychainUse(const std::vector<std::string>& args) {
  size_t i = 1;
  for (; i < args.size(); ++i) {
    // This -p takes a value, which has to be skipped too, or it would pass for the subcommand. The
    // -p after unlock-keychain, looked for below, is a different option.
    if (args[i] == "-p") {
      ++i;
      continue;
    }
    if (!args[i].starts_with('-')) break;
  }
  if (i >= args.size() || args[i].empty()) return "";
  const std::string& sub = args[i];
  if (sub == "dump-keychain") return "dumped a keychain (security dump-keychain)";
  if (sub == "unlock-keychain") {
    for (size_t k = i + 1; k < args.size(); ++k)
      if (args[k] == "-p")
        return "unlocked a keychain with a password given on its command line (security unlock-keychain -p)";
    return "";
  }
  if (sub == "find-generic-password" || sub == "find-internet-password") return browserKey(args, i + 1);
  return "";
}

// ---- Judging a prompt ------------------------------------------------------

std::string_view stopsAt(const link& l) {
  // Code from standard input with a terminal attached is a shell someone types into; the same
  // without a terminal is a pipe, which examine reports as a catch.
  if (l.kind == kShell && l.code == kCodeStdin && !l.terminal.empty()) return kStopTyped;
  if (l.kind != kOrdinary) return "";
  // Asked before the app test, so that an agent which is also a signed app is still named as an
  // agent.
  if (AgentsTrusted() && agentOf(l)) return kStopAgent;
  // A valid signature isn't enough in a place where downloads land, unless the name is a protected
  // one. Such an app is passed over, the walk goes on above it, and examine leaves a note about
  // it.
  if (l.vouched() && (protectedName(l.name) || !downloadPlace(l.image))) return kStopApp;
  return "";
}

namespace {

// What the walk below the stop found.
struct findings {
  std::optional<std::string> sure;  // a sentence that makes it a catch
  std::optional<std::string> note;  // the first doubt
  bool codeOnCommandLine = false;   // an ancestor runs code from its command line or a named module
  bool writableScript = false;      // a script the person can change is behind it
};

// Walks from the process itself (index 0) up to, but not including, the stop; with no stop that is
// the whole chain. A sure finding ends the walk at once, so the other fields then cover only the
// links nearer the process. Links that belong to the agent's npm run are skipped.
findings examine(const std::vector<link>& links, size_t stop, const std::optional<npmRun>& run) {
  findings f;
  for (size_t i = 0; i < stop; ++i) {
    if (run && run->covers(links, i)) continue;
    const link& l = links[i];
    if (!l.vouched()) {
      f.sure = i == 0 ? l.image + " has no valid signature (" + errorOrUnsigned(l) + ")"
                      : l.image + ", a program with no valid signature (" + errorOrUnsigned(l) + "), is behind it";
      return f;
    }
    if (l.code == kCodeStdin && l.terminal.empty()) {
      f.sure = l.name +
               " is running commands piped into it (the \"curl \u2026 | sh\" way, or a script fed to osascript): "
               "nobody vouches for those";
      return f;
    }
    if (l.code == kCodeScript && !l.scriptRO) {
      if (downloadPlace(l.script)) {
        f.sure =
            l.script + " is behind it: a script in " + folderOf(l.script) + ", where downloads and scratch files land";
        return f;
      }
      // Only the first doubt is kept, the one nearest the process, while writableScript is set
      // whichever doubt came first.
      if (!f.note) f.note = l.script + " is behind it, a script in a folder you can write to";
      f.writableScript = true;
    }
    // The process itself doesn't count: an osascript prompt is often given its own script with -e,
    // which says nothing about how it was started.
    if (i > 0 && (l.code == kCodeInline || l.code == kCodeModule)) f.codeOnCommandLine = true;
    if (l.kind == kOrdinary && downloadPlace(l.image) && !f.note)
      f.note =
          l.name + " is signed (" + l.vouchNote() + "), but runs from " + folderOf(l.image) + ", where downloads land";
  }
  return f;
}

// The ancestors below the stop that were handed code on their command line,
// the way a pasted command runs; the process itself when there are none.
std::string givenName(const std::vector<link>& links, size_t stop) {
  // With python3 -c started by bash -c this gives "python3 in bash", innermost first.
  std::vector<std::string> names;
  for (size_t i = 1; i < stop; ++i)
    if (links[i].code == kCodeInline || links[i].code == kCodeModule) names.push_back(links[i].name);
  return names.empty() ? links.front().name : JoinStrings(names, " in ");
}

// Something above the process runs as root, or runs a script only an
// administrator can have put there.
bool startedForAdministrator(const std::vector<link>& links) {
  // Starts above the process, whose own root state JudgePrompt has already put in j.root.
  for (size_t i = 1; i < links.size(); ++i) {
    const link& l = links[i];
    if ((l.code == kCodeScript && l.scriptRO) || facts::RunsAsRoot(l.pid)) return true;
  }
  return false;
}

}  // namespace

// ---- Remembered windows ----------------------------------------------------

namespace {

// One remembered window: when it was noted, the processes behind it, and the text handed back when
// a later prompt shares one of them.
struct shownWindow {
  Time at;
  std::vector<PromptKey> keys;
  std::string label;
};

Guarded<std::deque<shownWindow>> windows;  // oldest first

// A window exactly kWindowKeep old already counts as stale.
bool stale(const shownWindow& w, const Time& now) { return now.Sub(w.at) >= kWindowKeep; }

}  // namespace

void forgetWindows() { windows.lock()->clear(); }

}  // namespace detail

// The public calls below are made of the detail pieces above.
using namespace detail;

// The phrases have to fit after "is behind", where JudgePrompt places them in its reasons.
std::string_view String(PromptKind kind) {
  switch (kind) {
    case kPromptWindow:
      return "a window asking for your password";
    case kPromptCheck:
      return "a check of your password";
    case kPromptKeychain:
      return "a use of your keychain";
    default:
      return "";
  }
}

// Goes by the file name of the image and falls back on the first argument when the image gives
// none. The name must match exactly. Only the osascript case may read a file, the script named on
// its command line.
Prompt PromptOf(const std::string& image, const std::vector<std::string>& args, const std::string& cwd) {
  Prompt p;
  std::string_view tool = BaseName(image);
  if (tool.empty() || tool == "." || tool == "/") {
    if (args.empty()) return p;
    tool = BaseName(args.front());
  }
  p.tool = std::string(tool);
  if (tool == "dscl") {
    p.kind = kPromptCheck;
    p.description = dsclCheck(args);
  } else if (tool == "sudo") {
    p.kind = kPromptCheck;
    p.description = sudoPipe(args);
  } else if (tool == "security") {
    p.kind = kPromptKeychain;
    p.description = keychainUse(args);
  } else if (tool == "osascript" && osaHiddenDialog(args, cwd)) {
    p.kind = kPromptWindow;
    p.description =
        "a window asking for a password, with what you type hidden (osascript: display dialog \u2026 with hidden "
        "answer)";
  }
  // The tool branches set the kind before they know whether the arguments matter, so it is taken
  // back here: a plain "sudo ls" ends as kPromptNone, with only the tool's name filled in.
  p.recognised = !p.description.empty();
  if (!p.recognised) p.kind = kPromptNone;
  return p;
}

// Gives at most the first kScriptMax bytes of a regular file, and an empty text when it can't be
// opened or read; hiddenDialog answers false for that.
std::string facts::readScript(const std::string& path) {
  auto f = paths::OpenRegular(path);
  if (!f) return "";
  std::string out;
  char buf[65536];
  while (out.size() < kScriptMax) {
    // Asking for no more than the room left keeps the text within kScriptMax: with 10 bytes to go,
    // read is asked for 10, not 65536.
    const ssize_t n = read(f->Fd(), buf, std::min(sizeof buf, kScriptMax - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // Drops what was read so far, so a half-read script is not judged.
    if (n < 0) return "";
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The order of the decisions matters. A sure finding beats every explanation, then come an agent,
// a script only an administrator can have placed, a signed app and a typed command; what remains
// has no stop and was started in the background.
PromptJudgement JudgePrompt(uint32_t pid, const std::string& image, PromptKind kind) {
  PromptJudgement j;
  const std::vector<link> links = chain(pid, image);
  if (links.empty()) {
    j.level = kPromptTell;
    j.reasons = {"QVL couldn't see which program this was"};
    return j;
  }
  j.root = facts::RunsAsRoot(pid);

  // s stays at links.size() when nothing stops the walk. In a chain of osascript, bash and a typed
  // zsh, s is 2, and the first two are examined and remembered.
  size_t s = links.size();
  std::string_view stop;
  for (size_t i = 1; i < links.size() && stop.empty(); ++i)
    if (stop = stopsAt(links[i]); !stop.empty()) s = i;
  for (size_t i = 0; i < s; ++i) {
    // The start time goes with the pid because pids are reused. The stop itself is left out: a
    // shell or app that starts many programs would otherwise link prompts that have nothing to do
    // with each other.
    j.keys.push_back({links[i].pid, facts::CreateTime(links[i].pid)});
    j.images.push_back(links[i].image);
  }

  const std::optional<npmRun> run = npmAgentRun(links);
  const findings f = examine(links, s, run);
  auto decide = [&](PromptLevel level, std::string reason) {
    j.level = level;
    j.reasons = {std::move(reason)};
    return j;
  };
  // Comes before the agent and app cases, so an unsigned program or a piped script is caught even
  // below a known agent or a signed app.
  if (f.sure) return decide(kPromptCaught, *f.sure);

  const link& self = links.front();
  const std::string what(String(kind));
  // A chain of one link has nothing above the process but the system.
  const std::string outermost = links.size() == 1 ? "the system" : links.back().name;

  if (stop == kStopAgent) {
    const link& at = links[s];
    j.agent = agentOf(at)->name;
    return decide(kPromptTell,
                  "the coding agent " + j.agent + " is behind " + what + " (" + at.name + ", " + at.vouchNote() + ")");
  }
  if (run) {
    j.agent = run->name;
    return decide(kPromptTell, "the coding agent " + run->name + " is behind " + what + ", run from a terminal");
  }
  if (self.code == kCodeScript && (self.scriptOK || self.scriptRO))
    return decide(kPromptAlone,
                  self.script + " is behind it: a script only an administrator (or a signed app) can have put there");
  if (stop == kStopApp) {
    const link& at = links[s];
    // An app can answer for a prompt only if nothing below it raised a doubt; otherwise the doubt
    // becomes the reason and the person is told.
    if (!f.note) return decide(kPromptAlone, at.name + " is behind it (" + at.vouchNote() + ")");
    return decide(kPromptTell, *f.note);
  }
  if (stop == kStopTyped) {
    const link& at = links[s];
    const std::string where = at.name + " on " + at.terminal;
    // A catch needs code handed over on a command line and no changeable script in between. For a
    // typed zsh, then bash -c, then osascript, the bash link sets codeOnCommandLine and the prompt
    // is caught; a script of the person's own in that chain lowers it to a notice.
    if (!f.codeOnCommandLine || f.writableScript)
      return decide(kPromptTell, "it was started from a terminal (" + where + ")" + (f.note ? ": " + *f.note : ""));
    return decide(kPromptCaught,
                  "it was run by " + givenName(links, s) + " from a terminal (" + where +
                      "), handed its code on the command line: that's how a command pasted from a web page (\"to fix "
                      "this, paste this into Terminal\") runs. " +
                      (kind == kPromptWindow ? "Nothing you paste to install a program draws its own window for your "
                                               "password: sudo asks in the terminal, and macOS in its own windows"
                                             : "People don't check their own password this way"));
  }
  // Reached only without a stop. A doubt rules this out even for root, while code on a command
  // line does not.
  if (!f.note && (j.root || startedForAdministrator(links)))
    return decide(kPromptAlone,
                  "it was started by the system for an administrator (as root, or from a script only an administrator "
                  "can have put there): an administrator's or a device-management tool's own");
  if (f.note || f.codeOnCommandLine)
    return decide(
        kPromptTell,
        f.note ? *f.note : "it was started in the background (by " + outermost + "), not by an app QVL can vouch for");
  return decide(kPromptTell, self.name + " was started in the background (by " + outermost + ")");
}

// Stale windows are dropped first and the list is then cut from the front, so the oldest go when
// it exceeds kWindowsMax. The time is read under the lock, which keeps entries in the order their
// times were taken.
void NoteWindow(const std::vector<PromptKey>& keys, const std::string& label) {
  auto w = windows.lock();
  const Time now = Now();
  std::erase_if(*w, [&](const shownWindow& s) { return stale(s, now); });
  w->push_back({now, keys, label});
  while (w->size() > kWindowsMax) w->pop_front();
}

// Searches from the newest window, so the latest label wins when several share a process. One
// common process is enough.
std::optional<std::string> LinkedWindow(const std::vector<PromptKey>& keys) {
  auto shown = windows.lock();
  const Time now = Now();
  for (auto w = shown->rbegin(); w != shown->rend(); ++w) {
    // NoteWindow clears old entries only when a new window arrives, so age has to be checked here
    // as well.
    if (stale(*w, now)) continue;
    // Both pid and start time must agree. A start time of 0 matches nothing, or two processes
    // without a known start could be linked by a reused pid.
    for (const PromptKey& mine : w->keys)
      for (const PromptKey& given : keys)
        if (mine.PID == given.PID && mine.Started != 0 && mine.Started == given.Started) return w->label;
  }
  return std::nullopt;
}

}  // namespace qvl::classify
