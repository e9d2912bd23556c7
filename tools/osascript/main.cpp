// osascript for this system: the few AppleScripts QVL writes, and nothing
// else.
//
//   osascript -e <line> [-e <line> ...] [argument ...]
//
// The script lines must be exactly one of these shapes: a notification, a
// dialog (OK, No/Yes or Cancel/No/Yes buttons; note, caution or stop icon),
// the report question (Close / Show full report) or the administrator command
// (quoted form of every argument, run with administrator privileges).
// Anything else exits 1 with "unsupported script". Every argument after the
// script is data: it is never read as script or handed to a shell.
//
// Notices and dialogs are appended to the calling person's spool (see
// spool.h); a dialog waits without limit for its answer. A cancelling button
// prints "execution error: User canceled. (-128)" and exits 1. The
// administrator command records a password window with its prompt and, when
// it is answered "OK", runs the arguments as one command line (program first)
// as root through `sudo -n`, never through a shell.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "spool.h"

namespace {

using qvl::jsonf::Json;

constexpr const char* kCanceled = "execution error: User canceled. (-128)";

const std::vector<std::string> kToast = {
    "on run argv", "display notification (item 2 of argv) with title (item 1 of argv)", "end run"};

const std::vector<std::string> kAdmin = {
    "on run argv",
    "set cmd to \"\"",
    "repeat with a in argv",
    "set cmd to cmd & quoted form of a & \" \"",
    "end repeat",
    "do shell script cmd with prompt \"Quorvel needs an administrator's password to do this.\" with administrator "
    "privileges",
    "end run",
};
constexpr const char* kPrompt = "Quorvel needs an administrator's password to do this.";

// The desktop app's prompt: `<qvl> app grant --uid <uid>` as root, its ticket
// on standard output; and the app's "can't open" stop dialog.
const std::vector<std::string> kAppGrant = {
    "on run argv",
    "do shell script (quoted form of (item 1 of argv)) & \" app grant --uid \" & (item 2 of argv) with prompt \"QVL "
    "needs an administrator's password to open.\" with administrator privileges",
    "end run",
};
constexpr const char* kAppPrompt = "QVL needs an administrator's password to open.";
const std::vector<std::string> kAppStop = {
    "on run argv",
    "display dialog (item 1 of argv) with title \"QVL\" buttons {\"OK\"} default button \"OK\" with icon stop",
    "end run",
};

struct ButtonSet {
  std::string list;  // as written in the script
  std::vector<std::string> buttons;
  std::string def, cancel;
};

const std::array<ButtonSet, 4> kSets = {{
    {"{\"OK\"} default button \"OK\"", {"OK"}, "OK", ""},
    {"{\"No\", \"Yes\"} default button \"Yes\"", {"No", "Yes"}, "Yes", ""},
    {"{\"Cancel\", \"No\", \"Yes\"} default button \"Yes\"", {"Cancel", "No", "Yes"}, "Yes", "Cancel"},
    {"{\"Close\", \"Show full report\"} default button \"Show full report\" cancel button \"Close\"",
     {"Close", "Show full report"},
     "Show full report",
     "Close"},
}};
constexpr const char* kIcons[] = {"note", "caution", "stop"};

// The button set and icon of a dialog script, or null.
const ButtonSet* dialogShape(const std::vector<std::string>& lines, std::string& icon) {
  if (lines.size() != 5 || lines[0] != "on run argv" || lines[1] != "activate" ||
      lines[3] != "return button returned of result" || lines[4] != "end run")
    return nullptr;
  for (const auto& set : kSets)
    for (const char* i : kIcons)
      if (lines[2] == "display dialog (item 2 of argv) with title (item 1 of argv) buttons " + set.list +
                          " with icon " + i) {
        icon = i;
        return &set;
      }
  return nullptr;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string answerOf(const std::string& dir, const Json& entry, std::string& err) {
  auto id = qvl::spool::Append(dir, entry);
  if (!id) {
    err = id.error().Text();
    return "";
  }
  auto ans = qvl::spool::WaitAnswer(dir, *id);
  if (!ans) {
    err = ans.error().Text();
    return "";
  }
  return *ans;
}

// Runs argv as root through sudo -n, without a shell; the exit status.
int runAsRoot(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"sudo", "-n", "--"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("execution error: ") + std::strerror(errno));
  if (pid == 0) {
    execv("/usr/bin/sudo", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return fail("execution error: the command failed (" +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines, args;
  int i = 1;
  while (i + 1 < argc && std::strcmp(argv[i], "-e") == 0) {
    lines.push_back(argv[i + 1]);
    i += 2;
  }
  for (; i < argc; ++i) args.push_back(argv[i]);

  std::string icon;
  const ButtonSet* set = dialogShape(lines, icon);
  const bool toast = lines == kToast, admin = lines == kAdmin, grant = lines == kAppGrant, stop = lines == kAppStop;
  if (!toast && !admin && !set && !grant && !stop) return fail("unsupported script");
  if (grant && args.size() < 2) return fail("execution error: Can't get item 2 of argv. (-1728)");
  if (stop && args.empty()) return fail("execution error: Can't get item 1 of argv. (-1728)");
  if ((toast || set) && args.size() < 2) return fail("execution error: Can't get item 2 of argv. (-1728)");
  if (admin && args.empty()) return fail("execution error: Can't make the command: no arguments. (-1728)");

  auto dir = qvl::spool::Open();
  if (!dir) return fail("execution error: " + dir.error().Text());
  if (toast) {
    auto id = qvl::spool::Append(*dir, Json{{"kind", "toast"}, {"title", args[0]}, {"text", args[1]}});
    return id ? 0 : fail("execution error: " + id.error().Text());
  }
  std::string err;
  if (stop) {
    const std::string ans = answerOf(*dir, Json{{"kind", "dialog"}, {"title", "QVL"}, {"text", args[0]},
                                                {"buttons", {"OK"}}, {"default", "OK"}, {"icon", "stop"}},
                                     err);
    if (!err.empty()) return fail("execution error: " + err);
    std::printf("%s\n", ans.c_str());
    return 0;
  }
  if (grant) {
    const std::vector<std::string> cmd = {args[0], "app", "grant", "--uid", args[1]};
    const std::string ans = answerOf(*dir, Json{{"kind", "password"}, {"prompt", kAppPrompt}, {"command", cmd}}, err);
    if (!err.empty()) return fail("execution error: " + err);
    if (ans != "OK") return fail(kCanceled);
    return runAsRoot(cmd);
  }
  if (set) {
    Json entry = {{"kind", "dialog"}, {"title", args[0]}, {"text", args[1]}, {"buttons", set->buttons},
                  {"default", set->def}, {"icon", icon}};
    if (!set->cancel.empty()) entry["cancel"] = set->cancel;
    const std::string ans = answerOf(*dir, entry, err);
    if (!err.empty()) return fail("execution error: " + err);
    if (ans == set->cancel) return fail(kCanceled);
    for (const auto& b : set->buttons)
      if (ans == b) {
        std::printf("%s\n", ans.c_str());
        return 0;
      }
    return fail("execution error: no such button: " + ans);
  }
  const std::string ans = answerOf(*dir, Json{{"kind", "password"}, {"prompt", kPrompt}, {"command", args}}, err);
  if (!err.empty()) return fail("execution error: " + err);
  if (ans != "OK") return fail(kCanceled);
  return runAsRoot(args);
}
