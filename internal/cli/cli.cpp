/*
 * Builds the tree of `qvl` commands and runs it once for a command line. Execute resets the shared
 * Globals, scans the raw arguments for --json and --yes, has newRoot bind flags to those same
 * Globals, and then runs the tree. What a handler returns comes back as a Status, which Execute
 * turns into text through ui::Fail or into one JSON result line, and into the exit code. The order
 * matters: the output mode has to be known and the capture started before parsing, because a parse
 * error is reported in that mode too.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "alerts/alerts.h"
#include "cli/internal.h"
#include "platform/platform.h"
#include "tui/tui.h"
#include "ui/ui.h"
#include "virozurav/virozurav.h"

namespace qvl::cli {

using detail::G;

namespace detail {

// The one instance lives as long as the process. The root's flags hold addresses of its fields, so
// Execute resets it by assigning over it, which keeps those addresses good.
Globals& G() {
  static Globals g;
  return g;
}

Error notBuilt() { return Error::New("not built yet"); }

Result<config::Config> mustConfig() { return config::LoadConfig(); }

std::string visible(std::string_view text) { return alerts::Visible(text); }

// Newlines and tabs are copied as they are, and the stretches between them go through
// alerts::Visible. For "a\tb" the first round adds "a" and the tab, and the second finds no
// separator, adds "b" and returns. Empty text returns after one round.
std::string visibleLines(std::string_view text) {
  std::string out;
  for (;;) {
    const size_t at = text.find_first_of("\n\t");
    out += alerts::Visible(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out += text[at];
    text.remove_prefix(at + 1);
  }
}

}  // namespace detail

namespace {

// The parent takes ownership and the returned reference points into the tree, so it is good while
// the tree lives. A null `run` may be filled in later, which a handler needs when it captures a
// flag that can be declared only once the command exists.
Command& Add(Command& parent, std::string use, std::string group, ArgRule args, std::string short_help,
             Handler run) {
  auto c = NewCommand(std::move(use), std::move(short_help));
  c->GroupID = std::move(group);
  c->Args = args;
  c->Run = std::move(run);
  return parent.Add(std::move(c));
}

// A command that only shows its help (its subcommands do the work).
Command& Parent(Command& parent, std::string use, std::string group, std::string short_help) {
  return Add(parent, std::move(use), std::move(group), ArgRule::AnyArgs(), std::move(short_help), nullptr);
}

// Shared by `tray` and `open-at-startup`, which stay in the tree so that typing them gives this
// answer and not "unknown command".
Status TaskbarUnsupported(Command&, const std::vector<std::string>&) {
  return Fail(platform::Unsupported("QVL in the taskbar's corner"));
}

const ArgRule kAny = ArgRule::AnyArgs();
const ArgRule kNone = ArgRule::NoArgs();
ArgRule AtMost(int n) { return ArgRule::MaxArgs(n); }

void AddStatusCmd(Command& root) {
  auto& c = Add(root, "status", "main", kAny, "Live dashboard (same as plain qvl)", nullptr);
  // The handler is set before parsing but runs after it, so it captures the flag by reference; a
  // copy taken here would stay false.
  bool& once = c.Bool("once", "", false, "print once instead of a live view");
  c.Run = [&once](Command&, const std::vector<std::string>&) -> Status {
    return tui::RunDashboard(once);
  };
}

void AddServiceCmd(Command& root) {
  auto& svc = Parent(root, "service", "", "");
  svc.Hidden = true;
  auto& run = Add(svc, "run", "", kAny, "", nullptr);
  bool& console = run.Bool("console", "", false, "run in the foreground (debugging)");
  run.Run = [&console](Command&, const std::vector<std::string>&) -> Status {
    // Calling an empty std::function would throw, so a program that plugged in no service gets an
    // ordinary error.
    if (!hooks::ServiceRun) return Fail(detail::notBuilt());
    return hooks::ServiceRun(console);
  };
  Add(svc, "virozurav-guard", "", kNone, "", [](Command&, const std::vector<std::string>&) -> Status {
    // Unlike `service run`, this has a built-in fallback when no hook is set.
    return hooks::GuardRun ? hooks::GuardRun() : virozurav::RunGuard();
  });
}

void AddAppCmds(Command& root) {
  auto& app = Parent(root, "app", "", "");
  app.Hidden = true;
  auto& grant = Add(app, "grant", "", kNone, "", nullptr);
  long long& uid = grant.Int("uid", "", -1, "the person the app runs as");
  grant.Run = [&uid](Command& cmd, const std::vector<std::string>&) -> Status {
    // Checked before the uid is looked at, so an ordinary user gets this refusal whatever --uid
    // says.
    if (geteuid() != 0) return Fail(Error::Refusal("this is for the QVL app, through the administrator prompt"));
    // -1 stands for "not given" only as the default; given, it is a user ID
    // in the same range the uid variables are held to.
    if (cmd.Changed("uid") && (uid < 0 || uid > INT_MAX)) return Fail(Error::Refusal("--uid takes a user ID"));
    // When --uid is left out, the default -1 goes through as it is, and grantUID settles whom the
    // ticket is for or refuses.
    auto who = detail::grantUID(uid);
    if (!who) return Fail(who.error());
    auto ticket = detail::mintTicket(*who);
    if (!ticket) return Fail(ticket.error());
    const std::string line = *ticket + "\n";
    // The write's result isn't looked at here: in text mode Execute flushes standard output after
    // the handler and turns a failed write into an error.
    fwrite(line.data(), 1, line.size(), stdout);
    return Ok();
  };
}

}  // namespace

std::unique_ptr<Command> newRoot() {
  auto root = NewCommand("qvl", std::string(detail::kTagline));
  root->Long =
      "Quorvel plants fake passwords, wallets and app data that honest software has no reason to read.\n"
      "When something touches them, it freezes the reader, cuts its internet and alerts you.";
  root->Args = kNone;
  root->Version = "Quorvel " + Version + "\n";
  root->Groups = {{"main", "Everyday"}, {"respond", "When something trips"}, {"setup", "Setup"}};
  root->BoolVar(&G().json, "json", "", false,
                "print one line of JSON {ok, message, details} instead of text (for programs)", true)
      .Hidden = true;
  root->BoolVar(&G().yes, "yes", "", false,
                "never ask: take the default answer, and fail instead of asking for administrator rights", true)
      .Hidden = true;
  root->BoolVar(&G().elevated_pause, "elevated-pause", "", false, "", true).Hidden = true;
  // The callback gets a const command while rootHelp takes a mutable one. The tree's commands are
  // created non-const, which is what makes the cast legal.
  root->HelpFunc = [](const Command& c) { return detail::rootHelp(const_cast<Command&>(c)); };
  root->Run = [](Command&, const std::vector<std::string>&) -> Status {
    auto cfg = detail::mustConfig();
    // Only "not installed" leads to the welcome. Other load errors, such as settings this user may
    // not read, still open the dashboard, which has a public summary to show.
    if (!cfg && Is(cfg.error(), config::ErrNotInstalled)) return detail::welcome();
    return tui::RunDashboard(false);
  };
  Command& r = *root;

  AddStatusCmd(r);
  detail::addAlertsCmd(r);
  detail::addTestCmd(r);
  detail::addDoctorCmd(r);
  detail::addLearnCmd(r);

  detail::addActCmds(r);
  detail::addReportCmds(r);
  detail::addAutopsyCmd(r);
  detail::addExportIOCCmd(r);
  detail::addIocCmd(r);

  detail::addInstallCmd(r);
  detail::addConfigureCmd(r);
  detail::addUpdateCmd(r);
  detail::addBaitCmd(r);
  detail::addIgnoreCmd(r);
  detail::addPresetCmd(r);
  detail::addSwitchCmd(r, "instant");
  detail::addSwitchCmd(r, "recorder");
  detail::addSwitchCmd(r, "agents");
  detail::addTrapCmds(r);
  detail::addUndoCmd(r);
  detail::addVirozuravCmd(r);
  detail::addPhoneCmd(r);
  detail::addCanaryCmd(r);
  detail::addSwitchCmd(r, "recent");
  auto& tray = Add(r, "tray [on|off]", "", AtMost(1), "QVL's icon in the taskbar's corner", TaskbarUnsupported);
  tray.Hidden = true;
  tray.Long = "Shows QVL's icon in the taskbar's corner, with the protection's state and a menu.";
  auto& startup = Add(r, "open-at-startup [on|off]", "", AtMost(1), "Open QVL's window as you sign in", TaskbarUnsupported);
  startup.Hidden = true;
  startup.Long = "Opens QVL's window by itself each time you sign in.";
  detail::addUninstallCmd(r);
  AddServiceCmd(r);
  detail::addNotifyCmd(r);
  detail::addTestReaderCmd(r);
  detail::addSignedByMicrosoftCmd(r);
  AddAppCmds(r);
  return root;
}

// The words of the pre-scan: exact "--json" and "--yes" before the first "--",
// and their forms with a boolean value attached.
static void PreScan(const std::vector<std::string>& args, bool& json, bool& yes) {
  // Starts at 1 to skip the program's name. The last form given wins, so "--json --json=0" ends
  // false, and an unknown value such as "--json=maybe" changes nothing here.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    for (auto [name, var] : {std::pair<std::string_view, bool*>{"--json", &json}, {"--yes", &yes}}) {
      if (a == name) *var = true;
      else if (a.starts_with(std::string(name) + "=")) {
        // Cuts the name and the "=": for "--json=true" that is 6 + 1 characters, leaving "true".
        const std::string_view v = std::string_view(a).substr(name.size() + 1);
        if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") *var = true;
        if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") *var = false;
      }
    }
  }
}

int Execute(int argc, char** argv) {
  auto& g = G();
  g = detail::Globals{};
  detail::resetJSONMode();
  for (int i = 0; i < argc; ++i) g.args.emplace_back(argv[i]);
  for (const auto& sink : hooks::VersionSinks) sink(Version);

  // Standard descriptors that are closed would be taken by the first files
  // opened; hold them with /dev/null, and report a closed output at the end.
  bool stdout_closed = false;
  // Going upwards matters: open returns the lowest free number, so with the lower ones already
  // held it normally lands on `fd` itself, and the dup2 covers the other case.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) {
      // Has to be remembered, since once /dev/null is in place writes to it succeed and the loss
      // would go unnoticed.
      if (fd == 1) stdout_closed = true;
      const int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  // A reader that went away shows as a write error, not a killed process.
  signal(SIGPIPE, SIG_IGN);

  bool json = false, yes = false;
  PreScan(g.args, json, yes);
  auto root = newRoot();
  if (hooks::Extend) hooks::Extend(*root);
  // Set after the tree is built, so the scan's values stand whatever binding the flags left in
  // these fields. JSON mode implies --yes, as a calling program can't answer questions.
  g.json = json;
  g.yes = yes || json;

  std::function<std::string()> end;
  if (g.json) end = detail::captureStdout();
  // Drops the program's name; the check keeps an empty argv from stepping past the end.
  std::vector<std::string> rest(g.args.begin() + (g.args.empty() ? 0 : 1), g.args.end());
  Status st = Run(*root, rest);
  // errContinued isn't counted as a failure: nothing is printed for it and the exit code is 0.
  // `err` points into `st`, which must therefore outlive it.
  const Error* err = (!st && !Is(st.error(), detail::errContinued)) ? &st.error() : nullptr;
  std::optional<Error> out_err;
  // Buffered output may fail only at the flush, for instance on a full disk. The check is skipped
  // when the command already failed, so its own error is the one told.
  if (!err && !g.json && (stdout_closed || fflush(stdout) != 0 || ferror(stdout))) {
    out_err = stdout_closed ? Error::New("standard output is closed")
                            : Wrap(Error::Errno(errno ? errno : EIO), "write standard output");
    err = &*out_err;
  }

  // Either one is enough: a capture that was started has to be ended, and a JSON mode switched on
  // during the run still owes its result line, then with empty captured text.
  if (end || g.json) {
    const std::string captured = end ? end() : std::string();
    Status written = detail::printJSON(err, captured);
    // The caller reads its answer from the result line alone: when that line
    // can't reach it, the run failed, whatever the command did.
    if (stdout_closed) written = Fail(Error::New("standard output is closed"));
    if (!written) {
      ui::Fail(written.error());
      return 1;
    }
  } else if (err) {
    // Errors echo words from the command line and text from files and
    // programs; none of it may drive the terminal.
    ui::Fail(Error::New(detail::visibleLines(err->Text())));
  }
  fflush(stdout);
  return err ? 1 : 0;
}

}  // namespace qvl::cli
