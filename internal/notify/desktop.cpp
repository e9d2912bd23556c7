// Desktop notices and decision dialogs through osascript, and the answers
// carried out as root.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "config/config.h"
#include "notify/internal.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "report/report.h"
#include "trust/trust.h"

// Turns an alert into a dialog, waits for the button pressed and runs the matching qvl command
// with administrator rights. ShowPopup has decide pick the text, buttons and command words from
// the alert's state, messageBox puts the dialog up through osascript, and runAnswer passes the
// words to kAdminScript once the alert's ID has passed ActionableID. ShowAutopsy asks about an
// autopsy's findings and leads to the app or a browser page through replaceable hooks. The
// envelope functions carry notices as JSON. A Status is true on success, so `!r.err` means that
// the call failed.
extern char** environ;

namespace qvl::notify {

using namespace detail;

namespace {

const char kReportHow[] = "in Terminal, run sudo qvl reports";

// Cuts at either kind of slash, so "/usr/bin/bash" and "C:\x\bash" both give "bash"; a path with
// no slash comes back whole.
std::string lastElem(std::string_view path) {
  const size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// True while the program is frozen and still there to decide about. A successful kill settles it
// wherever it stands in the list, while a failed kill or a failed freeze counts for nothing:
// freeze OK plus kill failed is still held.
bool held(const alerts::Alert& a) {
  bool froze = false;
  for (const auto& r : a.Actions) {
    if (r.OK && r.Action == config::kKill) return false;
    if (r.OK && r.Action == config::kFreeze) froze = true;
  }
  return froze;
}

bool cutOff(const alerts::Alert& a) { return a.Did(config::kIsolate) || a.Did(config::kDisableAdapters); }

// False when the alert has no process, so the unsigned warning needs a program that was actually
// looked at.
bool unsignedProgram(const alerts::Alert& a) { return a.Process && !a.Process->Signature.Valid; }

// The result is pasted into the script as AppleScript source. The labels must stay equal to the
// strings messageBox compares with, and "Cancel" is special: AppleScript raises an error for that
// button instead of returning its name.
const char* buttonList(Buttons b) {
  switch (b) {
    case Buttons::OK:
      return "{\"OK\"} default button \"OK\"";
    case Buttons::NoYes:
      return "{\"No\", \"Yes\"} default button \"Yes\"";
    case Buttons::CancelNoYes:
      return "{\"Cancel\", \"No\", \"Yes\"} default button \"Yes\"";
  }
  return "";
}

// Empty words are how a Popup says that a button does nothing, and an empty qvl path means there
// is no command to start; either way no password window appears.
void runAnswer(std::string_view qvl, const std::vector<std::string>& words) {
  if (qvl.empty() || words.empty()) return;
  std::vector<std::string> args{std::string(qvl)};
  args.insert(args.end(), words.begin(), words.end());
  // The password window's outcome and the command's are not looked at: the
  // alert keeps its state and the person can act later.
  (void)osascript(kAdminScript, args).err;
}

// Without the app, the full report goes to the browser as a one-shot page.
Status pageFallback(const alerts::Alert& a) { return report::Show(report::Page(a)); }

// Success means only that the app was started. When it isn't installed or fails to start, that
// error is dropped and the browser page's own outcome is returned instead.
Status openReport(const alerts::Alert& a) {
  if (openAppFor(a).started) return Ok();
  return pageFallback(a);
}

std::string realDeviceName() {
  char buf[256] = {0};
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even when a long
  // name is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return cleanName(buf);
}

}  // namespace

namespace hooks {
// These three are variables so that a test can replace the question, the opener and the device
// name; ShowAutopsy calls the first two through them.
std::function<bool(std::string_view, std::string_view, std::string_view, std::string_view)> ReportQuestion = askReport;
std::function<Status(const alerts::Alert&)> ReportOpener = openReport;
std::function<std::string()> DeviceName = realDeviceName;
}  // namespace hooks

namespace detail {

// Rebuilds a shell command from the arguments. `quoted form of` wraps each one in single quotes,
// so {"qvl", "kill", "x y"} becomes 'qvl' 'kill' 'x y' and the shell sees three words with nothing
// expanded. Without it, spaces, quotes or $( ) in an argument would be acted on by a root shell.
const std::vector<std::string> kAdminScript = {
    "on run argv",
    "set cmd to \"\"",
    "repeat with a in argv",
    "set cmd to cmd & quoted form of a & \" \"",
    "end repeat",
    "do shell script cmd with prompt \"Quorvel needs an administrator's password to do this.\" with administrator "
    "privileges",
    "end run",
};

// Each script line becomes its own -e option and the arguments follow, reaching the script as
// argv. Text from an alert therefore travels as data and is never parsed as AppleScript. The call
// waits for the process, which for a dialog means until it is answered.
RunOut osascript(const std::vector<std::string>& lines, const std::vector<std::string>& args) {
  Command cmd{.argv = {platform::Program("/usr/bin/osascript")}};
  for (const auto& l : lines) {
    cmd.argv.push_back("-e");
    cmd.argv.push_back(l);
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = Run(cmd);
  // The process could not be run at all; a script that ran and failed is handled below and keeps
  // its output.
  if (!out) return {"", Fail(out.error())};
  RunOut r{std::string(TrimSpace(out->out)), Ok()};
  // A non-zero exit covers script errors and also a cancelled dialog. The error text is what
  // osascript printed, or the exit status when it printed nothing.
  if (!out->Success())
    r.err = Fail(Error::New(out->err.empty() ? fmt::format("osascript: exit status {}", out->exit_code)
                                             : std::string(TrimSpace(out->err))));
  return r;
}

// Title and text are read from argv, items 1 and 2, so callers must pass them in that order. Only
// the buttons and the icon are formatted into the source, and they have to be valid AppleScript.
std::vector<std::string> dialogScript(Buttons b, Icon icon) {
  return {"on run argv", "activate",
          fmt::format("display dialog (item 2 of argv) with title (item 1 of argv) buttons {} with icon {}",
                      buttonList(b), icon),
          "return button returned of result", "end run"};
}

// Naming "Close" as the cancel button makes it, and the Escape key, end the script with an error,
// so askReport sees a failed run rather than a button name. The doubled braces are fmt's escape
// for the literal braces of the AppleScript list.
std::vector<std::string> reportScript(Icon icon) {
  return {"on run argv", "activate",
          fmt::format("display dialog (item 2 of argv) with title (item 1 of argv) buttons {{\"Close\", \"Show full "
                      "report\"}} default button \"Show full report\" cancel button \"Close\" with icon {}",
                      icon),
          "return button returned of result", "end run"};
}

// Cancel, a failed start and an unknown button name all become None, which ShowPopup treats as no
// decision, so nothing is run.
Answer messageBox(std::string_view title, std::string_view text, Buttons b, Icon icon) {
  auto r = osascript(dialogScript(b, icon), {std::string(title), std::string(text)});
  if (!r.err) return Answer::None;
  if (r.out == "Yes") return Answer::Yes;
  if (r.out == "No") return Answer::No;
  if (r.out == "OK") return Answer::OK;
  return Answer::None;
}

bool askReport(std::string_view title, std::string_view headline, std::string_view text, Icon icon) {
  auto r = osascript(reportScript(icon), {std::string(title), std::string(headline) + "\n\n" + std::string(text)});
  return r.err && r.out == "Show full report";
}

// Works on the first whole character, not the first byte: "éclair" starts with a two-byte rune,
// which is uppercased as a unit to give "Éclair".
std::string upperFirst(std::string_view s) {
  if (s.empty()) return "";
  const Rune r = DecodeRune(s);
  return ToUpper(s.substr(0, static_cast<size_t>(r.width))) + std::string(s.substr(static_cast<size_t>(r.width)));
}

// Two or more swept apps outrank the single bait: {"Chrome", "Exodus"} gives "the data of 2
// different apps". One swept app isn't enough and falls through to the first bait's name.
std::string baitWhat(const alerts::Alert& a) {
  if (a.Verdict.Swept.size() > 1) return fmt::format("the data of {} different apps", a.Verdict.Swept.size());
  if (!a.Baits.empty() && !a.Baits[0].Name.empty()) return a.Baits[0].Name;
  return "this file";
}

// Reads the free-form JSON leniently. Keys match in any letter case, values of the wrong type are
// skipped, and text that doesn't parse to an object leaves just the steps, so a malformed result
// still gives a usable dialog.
Findings findingsOf(const alerts::Autopsy& au) {
  Findings f;
  f.Steps = au.Steps;
  if (au.Other.empty()) return f;
  auto j = jsonf::Parse(au.Other);
  if (!j || !j->is_object()) return f;
  for (const auto& [k, v] : j->items()) {
    if (EqualFold(k, "headline") && v.is_string()) f.Headline = v.get<std::string>();
    if (EqualFold(k, "sent") && v.is_string()) f.Sent = v.get<std::string>();
    if (EqualFold(k, "summary") && v.is_array())
      for (const auto& line : v)
        if (line.is_string()) f.Summary.push_back(line.get<std::string>());
  }
  return f;
}

std::string autopsyText(const alerts::Alert& a) {
  if (!a.Autopsy) return "";
  const Findings f = findingsOf(*a.Autopsy);
  std::string out = JoinStrings(f.Summary, "\n");
  if (!f.Steps.empty()) {
    out += "\n\nFrom another device (your phone), now:";
    for (size_t i = 0; i < f.Steps.size(); ++i) out += fmt::format("\n{}. {}", i + 1, f.Steps[i]);
  }
  out += fmt::format(
      "\n\nThe full report shows everything QVL found: what it opened, where it sent it, what it left behind and how "
      "to report the thief. To see it later: {}.",
      kReportHow);
  // With an empty summary the text would begin with the blank lines meant to separate it from the
  // next part, so leading newlines are cut.
  const size_t start = out.find_first_not_of('\n');
  return start == std::string::npos ? "" : out.substr(start);
}

// For code running inside a browser. A held one can be killed or resumed, and neither answer
// offers trust, since trusting the browser would cover whatever runs in it. Otherwise there is
// only an OK button, and the text depends on whether the process has exited.
Popup browserPopup(const alerts::Alert& a, const std::string& details) {
  const std::string browser = alerts::BrowserName(a.ExeName());
  const std::string cut =
      cutOff(a) ? "\n\nYour Mac is isolated from the network too. When it's safe, run `qvl release` as admin." : "";
  Popup p;
  p.icon = kStop;
  if (held(a)) {
    p.buttons = Buttons::CancelNoYes;
    p.text = details + "\nQVL froze that " + browser +
             ", all of it, and what started it: something ran its own code inside it.\n\n" + "Kill them?\n" +
             "Yes = Kill them (recommended)\n" + "No = Unfreeze them (this time only: nothing gets trusted)\n" +
             "Cancel = Decide later (they stay frozen)" + cut;
    p.yes = {"kill", a.ID};
    p.no = {"resume", a.ID};
    return p;
  }
  p.buttons = Buttons::OK;
  const bool exited = a.Process && a.Process->Exited;
  p.text = details + "\n" +
           (exited ? "Nothing of that " + browser + " is left to stop now."
                   : "Your settings don't freeze programs, so that " + browser +
                         " (it isn't the one you're using) is still running.") +
           " Something on this " + "Mac" + " starts " + browser +
           " to run its own code inside it: follow the steps in `qvl alerts show " + a.ID + "`." + cut;
  return p;
}

// Picks one popup from the alert's state; the first matching branch wins, so their order is the
// rule. A test alert comes before everything, a browser host before the kind, and a held program
// before a network cut-off, which then shows up only as a note in the text. yes and no hold the
// words placed after the qvl path, and empty words mean the button runs nothing.
Popup decide(const alerts::Alert& a) {
  const std::string details = Details(a);
  const std::string name = a.ExeName();
  const std::string what = baitWhat(a);
  const bool isHeld = held(a), cut = cutOff(a);
  const std::string cutNote =
      cut ? "\n\nYour Mac is isolated from the network. When it's safe, run `qvl release` as admin." : "";
  const std::string unsignedNote =
      unsignedProgram(a) ? "\n\nIt isn't signed by any publisher, which is how most stealers look. Only say it's yours "
                           "if you built or installed it yourself."
                         : "";
  const std::string sweptNote = a.Verdict.Swept.size() > 1
                                    ? "\n\nIt went through several apps' data one after another. That's what stealers "
                                      "do; real apps only touch their own."
                                    : "";
  Popup p;
  if (a.Test) {
    p = {details + "\nThis was a test. Everything worked.", Buttons::OK, kNote, {}, {}};
  } else if (a.Verdict.Host) {
    p = browserPopup(a, details);
  } else if (a.Kind == "password" && isHeld) {
    p.buttons = Buttons::CancelNoYes;
    p.icon = kStop;
    p.text = details +
             "\nA window still asking for your password is fake: don't type in it. Killing its program closes it.\n\n" +
             "Kill it?\n" + "Yes = Kill it (recommended)\n" + "No = It's mine: unfreeze it (this time only)\n" +
             "Cancel = Decide later (it stays frozen)\n\n" + "Yes or No then brings up " +
             "macOS's own password window, naming Quorvel" + ": that one is real." + cutNote;
    p.yes = {"kill", a.ID};
    p.no = {"resume", a.ID};
  } else if (a.Kind == "password") {
    p = {details, Buttons::OK, a.Tier == config::kCritical ? kStop : kCaution, {}, {}};
  } else if (isHeld) {
    // Decides both the wording of "No" and the command behind it, so the two must change together:
    // trust when a single click may grant it, otherwise resume, which only unfreezes.
    const bool oneClick = trust::OneClick(a);
    p.buttons = Buttons::CancelNoYes;
    p.icon = kStop;
    p.text = details + "\n" + name + " was frozen while reading " + what + ".\n" +
             "Games, mods, cheats, cracks and \"free\" tools never need to, even ones you started yourself.\n\n" +
             "Kill it?\n" + "Yes = Kill it (recommended)\n" +
             (oneClick ? "No = It's mine: unfreeze it and trust it for this from now on\n"
                       : "No = It's mine: unfreeze it (this time only)\n") +
             "Cancel = Decide later (it stays frozen)" + unsignedNote + sweptNote + cutNote;
    p.yes = {"kill", a.ID};
    p.no = oneClick ? std::vector<std::string>{"trust", a.ID} : std::vector<std::string>{"resume", a.ID};
  } else if (cut) {
    // Reached when nothing is held any more, for example after freeze and kill both succeeded and
    // the adapters were disabled. Only Yes has a command, and `release` takes no ID because it
    // concerns the whole machine.
    p.buttons = Buttons::NoYes;
    p.icon = kStop;
    p.text = details + "\nYour " + "Mac" +
             " is isolated from the network (QVL's own alerts still get out).\n\nYes = Restore the internet now (only "
             "if you're sure)\nNo = Keep it isolated";
    p.yes = {"release"};
  } else if (a.Kind == "decoy-retired" || !a.Process || a.Process->Image.empty()) {
    p = {details, Buttons::OK, kNote, {}, {}};
  } else {
    const bool forGood = trust::ForGood(a);
    p.buttons = Buttons::NoYes;
    // An unsigned program gets the stop icon even when the alert's tier is below critical.
    p.icon = (unsignedProgram(a) || a.Tier == config::kCritical) ? kStop : kCaution;
    p.text = details + "\nShould " + name + " be reading " + what + "?\n\n" +
             (forGood ? std::string("Yes = It's mine: trust it for this, no more alerts about it\n")
                      : "Yes = It's mine (just this once: " + trust::Rule(a).second + ")\n") +
             "No = Not sure: keep alerting (review later with `qvl alerts`)" + unsignedNote + sweptNote;
    // Must agree with the text above: lasting trust when ForGood allows it, otherwise `--once`. No
    // has no words, so alerts simply go on.
    p.yes = forGood ? std::vector<std::string>{"trust", a.ID} : std::vector<std::string>{"trust", "--once", a.ID};
  }
  return p;
}

// Reports started=false with an Ok status when the app isn't installed, and with an error when
// starting it failed.
Started openAppFor(const alerts::Alert& a) {
  if (!AppAvailable()) return {false, Ok()};
  const std::string app = paths::InstalledApp();
  // The array only borrows its strings, so app and the alert must outlive the spawn; both do, as
  // this function waits for its outcome.
  const char* argv[] = {app.c_str(), "--elevate", "--alert", a.ID.c_str(), nullptr};
  // The app lives on after qvl notify: it starts in a session of its own,
  // from a short-lived middle process, so that it is reaped by the system
  // rather than by a thread waiting here. A pipe closed on exec tells the
  // start's outcome.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {false, Fail(Error::Errno(errno))};
  const pid_t mid = fork();
  if (mid < 0) {
    const int e = errno;
    close(fds[0]), close(fds[1]);
    return {false, Fail(Error::Errno(e))};
  }
  if (mid == 0) {
    close(fds[0]);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_init(&attr);
    // A new session detaches the app from the caller's terminal, so a hangup or Ctrl-C there
    // doesn't reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&fa);
    // The standard descriptors go to /dev/null so that the app doesn't keep the caller's output
    // open after the caller has ended.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    pid_t pid;
    int rc = posix_spawn(&pid, app.c_str(), &fa, &attr, const_cast<char* const*>(argv), environ);
    // posix_spawn returns the error number rather than setting errno. It is written only on
    // failure; on success the pipe closes with no data in it.
    if (rc != 0) (void)!write(fds[1], &rc, sizeof rc);
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written twice.
    _exit(rc == 0 ? 0 : 1);
  }
  // The parent's own write end has to go before the read, or the read would never see the end of
  // the pipe when the start succeeds.
  close(fds[1]);
  int rc = 0;
  const ssize_t n = read(fds[0], &rc, sizeof rc);
  close(fds[0]);
  int status = 0;
  // Reaps the middle process, which exits right after the spawn; a signal may interrupt the wait,
  // so it is repeated.
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // A full int means the start failed, for example 2 for a missing file. End of pipe gives n == 0
  // and counts as started.
  if (n == static_cast<ssize_t>(sizeof rc) && rc != 0)
    return {false, Fail(Error::Path("fork/exec", app, rc))};
  return {true, Ok()};
}

}  // namespace detail

// The length test comes first, so the fixed positions can be read. Letters are allowed only after
// index 15 and only lowercase a to f: "20240102-030405-abcd" passes, "...-ABCD" doesn't. Spaces,
// quotes and a leading dash are thereby ruled out too.
bool ActionableID(std::string_view id) {
  // What alerts::NewID makes: 8 digits, "-", 6 digits, "-", 4 hex digits.
  if (id.size() != 20 || id[8] != '-' || id[15] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 15) continue;
    const char c = id[i];
    const bool digit = c >= '0' && c <= '9';
    if (!(digit || (i > 15 && c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AppAvailable() {
  struct stat st{};
  return stat(paths::InstalledApp().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Toast(std::string_view title, std::string_view text) {
  (void)osascript(kToastScript, {std::string(title), std::string(text)}).err;
}

// Builds the plain-text facts that begin every popup decide makes. Missing parts are left out, so
// an alert with nothing set yields a single newline.
std::string Details(const alerts::Alert& a) {
  std::string out = upperFirst(a.Summary) + "\n";
  if (a.Process) {
    const alerts::Process& p = *a.Process;
    const std::string name = alerts::Visible(a.ExeName());
    out += fmt::format("\nProgram: {} (pid {})\n", name, p.PID);
    if (!p.Image.empty()) out += alerts::Visible(p.Image) + "\n";
    out += fmt::format("{}: {}\n", "Signature", p.Signature.String());
    if (p.Origin) out += alerts::Visible(p.Origin->Line(p.Image)) + "\n";
    // Two or more parents are shown as a chain. A single parent is named by its file name, and
    // only if it is still running.
    if (p.Parents.size() > 1)
      out += fmt::format("Started by: {}\n", alerts::StartChain(&p, a.ExeName()));
    else if (p.Parents.size() == 1 && !p.Parents[0].Exited)
      out += fmt::format("Started by: {}\n", alerts::Visible(lastElem(p.Parents[0].Image)));
    for (const auto& line : alerts::SecurityLines(&p)) out += line + "\n";
  }
  for (const auto& hit : a.Baits) {
    const std::string& w = hit.Access;
    // Any access other than these is worded as "read".
    const char* verb = (w == "write" || w == "change") ? "changed"
                       : w == "delete"                 ? "deleted"
                       : w == "password"               ? "went for"
                                                       : "read";
    out += fmt::format("\nIt {}: {}\n{}\n", verb, hit.Name, hit.Path);
  }
  if (!a.Actions.empty()) {
    out += "\nWhat QVL did:\n";
    for (const auto& r : a.Actions)
      out += r.OK ? fmt::format("✓ {}\n", config::Done(r.Action, r.Detail))
                  : fmt::format("✗ Couldn't {}: {}\n", config::Verb(r.Action), r.Detail);
  }
  if (a.Learning) out += "\nLearning mode: nothing was blocked. Review with `qvl learn`.\n";
  return out;
}

void ShowPopup(const alerts::Alert& a, std::string_view qvl) {
  // The dialog appears even when the ID is not acceptable; the check below only stops the
  // commands, including `release`, which doesn't carry the ID.
  const Popup p = decide(a);
  const Answer ans = messageBox("QVL: " + a.Title, p.text, p.buttons, p.icon);
  // The envelope may come from anyone: only an ID of the store's own shape is
  // ever handed to a command that runs as root.
  if (!ActionableID(a.ID)) return;
  if (ans == Answer::Yes) runAnswer(qvl, p.yes);
  if (ans == Answer::No) runAnswer(qvl, p.no);
}

void ShowAutopsy(const alerts::Alert& a) {
  if (!a.Autopsy) return;
  const Findings f = findingsOf(*a.Autopsy);
  const std::string name = a.ExeName();
  // Only the exact word "nothing" gives the milder title and icon. A missing or unreadable "sent"
  // value is treated as if data may have left.
  const bool nothing = f.Sent == "nothing";
  const std::string title =
      nothing ? "QVL: " + name + " was stopped before it sent anything" : "QVL: what " + name + " had already opened";
  const Icon icon = nothing ? kCaution : kStop;
  if (!hooks::ReportQuestion(title, f.Headline, autopsyText(a), icon)) return;
  if (auto st = hooks::ReportOpener(a); !st)
    (void)messageBox("QVL: the full report didn't open",
                     "QVL couldn't open the report in your web browser (" + st.error().Text() + ").\n\nTo see it: " +
                         kReportHow + ".",
                     Buttons::OK, kCaution);
}

// False flags and a zero count are left out, so {LearningEnded, Trusted = 3} becomes
// {"learningEnded":true,"trusted":3}. The alert is serialized and parsed again so that it nests as
// an object instead of a quoted string.
std::string MarshalEnvelope(const Envelope& e) {
  jsonf::Json j = jsonf::Json::object();
  if (e.Alert) {
    auto a = jsonf::Parse(alerts::MarshalAlert(*e.Alert));
    if (a) j["alert"] = *a;
  }
  if (e.LearningEnded) j["learningEnded"] = true;
  if (e.Trusted != 0) j["trusted"] = e.Trusted;
  if (e.Autopsy) j["autopsy"] = true;
  if (e.ToastOnly) j["toastOnly"] = true;
  if (e.AppArrived) j["appArrived"] = true;
  return jsonf::Dump(j, -1);
}

// Fills in only the keys present, so e should start out fresh. Key case is ignored, unknown keys
// and nulls are skipped, and the first wrong type ends the call with an error, by which time
// earlier keys may already be stored.
Status UnmarshalEnvelope(std::string_view text, Envelope& e) {
  auto j = jsonf::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(jsonf::TypeError(*j, "Envelope", "object"));
  for (const auto& [k, v] : j->items()) {
    if (v.is_null()) continue;
    auto flag = [&](bool& out) -> Status {
      if (!v.is_boolean()) return Fail(jsonf::TypeError(v, "Envelope." + k, "bool"));
      out = v.get<bool>();
      return Ok();
    };
    Status st = Ok();
    if (EqualFold(k, "alert")) {
      alerts::Alert a;
      st = alerts::UnmarshalAlert(jsonf::Dump(v, -1), a);
      // The alert is parsed into a local first, so a failed parse never leaves a half-filled one
      // in e.
      if (st) e.Alert = std::move(a);
    } else if (EqualFold(k, "learningEnded")) {
      st = flag(e.LearningEnded);
    } else if (EqualFold(k, "autopsy")) {
      st = flag(e.Autopsy);
    } else if (EqualFold(k, "toastOnly")) {
      st = flag(e.ToastOnly);
    } else if (EqualFold(k, "appArrived")) {
      st = flag(e.AppArrived);
    } else if (EqualFold(k, "trusted")) {
      if (!v.is_number_integer()) return Fail(jsonf::TypeError(v, "Envelope.trusted", "int"));
      e.Trusted = v.get<int>();
    }
    if (!st) return st;
  }
  return Ok();
}

}  // namespace qvl::notify
