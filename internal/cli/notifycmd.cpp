// The hidden `qvl notify`: the service starts it in the session of the person
// at the screen with a notice envelope on standard input, and it shows the
// notification, the alert's decision dialog or the autopsy dialog. It also
// re-shows a stored alert by its ID, and with --demo a made-up one.
#include <sys/stat.h>
#include <unistd.h>

#include "base/hooks.h"
#include "cli/internal.h"
#include "notify/notify.h"
#include "paths/paths.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

namespace {

// Standard input is read up to this much; the rest is left unread.
constexpr size_t kMaxEnvelope = 4u << 20;

Error usage() { return Error::Refusal("usage: qvl notify <alert-id>"); }

// Standard input up to the limit, or nothing when it can't be read.
std::optional<std::string> readEnvelope() {
  std::string text;
  char buf[64 << 10];
  while (text.size() < kMaxEnvelope) {
    const size_t want = std::min(sizeof buf, kMaxEnvelope - text.size());
    const ssize_t n = read(0, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The program the dialog runs the answer with: the installed one when it is
// there, else this one.
std::string dialogProgram() {
  const std::string installed = paths::InstalledCLI();
  struct stat st {};
  if (!installed.empty() && stat(installed.c_str(), &st) == 0) return installed;
  auto self = exePath();
  return self ? *self : std::string();
}

// A member of the autopsy the alert keeps as raw JSON.
std::string autopsyText(const alerts::Alert& a, const char* key) {
  if (!a.Autopsy || a.Autopsy->Other.empty()) return {};
  auto j = jsonf::Parse(a.Autopsy->Other);
  if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return {};
  return (*j)[key].get<std::string>();
}

// Notices alone stay a moment, so that the notification is handed over
// before the process ends.
void linger() { Sleep(3s); }

Status notifyCmd(bool demo, const std::vector<std::string>& args) {
  if (demo) {
    const alerts::Alert a = demoAlert();
    notify::Toast("QVL: " + a.Title, a.Summary);
    notify::ShowPopup(a, "");
    return Ok();
  }
  notify::Envelope env;
  if (!args.empty()) {
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    env.Alert = std::move(*a);
  } else {
    auto text = readEnvelope();
    if (!text || !notify::UnmarshalEnvelope(*text, env)) return Fail(usage());
    if (!env.Alert && !env.LearningEnded && !env.AppArrived) return Fail(usage());
    // Anyone can write an envelope: an alert whose ID the store could not have
    // made is refused before anything is shown.
    if (env.Alert && !notify::ActionableID(env.Alert->ID)) return Fail(usage());
  }
  if (env.AppArrived) {
    notify::Toast("QVL has an app now",
                  "Open QVL from Applications, Launchpad or Spotlight to see what's new. Your settings came along.");
    linger();
    return Ok();
  }
  if (env.LearningEnded) {
    std::string text = "From now on suspicious programs get the full response, not just critical ones.";
    if (env.Trusted > 0) text += fmt::format(" {} program(s) you trusted stay allowed.", env.Trusted);
    text += " Caught something of yours? Click \"It's mine\" on the alert.";
    notify::Toast("QVL: learning mode is over", text);
    linger();
    return Ok();
  }
  const alerts::Alert& a = *env.Alert;
  if (env.ToastOnly) {
    notify::Toast(a.Title, a.Summary);
    linger();
    return Ok();
  }
  if (env.Autopsy && a.Autopsy) {
    const std::string title = autopsyText(a, "sent") == "nothing"
                                  ? "QVL: " + a.ExeName() + " was stopped before it sent anything"
                                  : "QVL: what " + a.ExeName() + " had already opened";
    notify::Toast(title, autopsyText(a, "headline"));
    notify::ShowAutopsy(a);
    return Ok();
  }
  notify::Toast("QVL: " + a.Title, a.Summary);
  if (!a.Test && a.Tier == config::kInfo) {
    linger();
    return Ok();
  }
  notify::ShowPopup(a, dialogProgram());
  return Ok();
}

}  // namespace

alerts::Alert demoAlert() {
  const Time now = Now();
  alerts::Alert a;
  a.ID = "DEMO";
  a.Time = now;
  a.Kind = "read";
  a.Tier = config::kCritical;
  a.Title = "Possible stealer: FreeRobux read your bait";
  a.Summary =
      "DEMO: program with no valid signature (unsigned), running from /Users/you/Downloads: typical of stealers";
  a.Baits.push_back({.Name = "passwords.txt on the Desktop",
                     .Path = "/Users/you/Desktop/passwords.txt",
                     .Access = "read",
                     .Time = now});
  a.Process = alerts::Process{.PID = 4242, .Image = "/Users/you/Downloads/FreeRobux"};
  a.AddAction(config::kFreeze, nullptr, "1 process(es) frozen");
  a.AddAction(config::kBlockProgram, nullptr, "");
  return a;
}

void addNotifyCmd(Command& root) {
  auto c = NewCommand("notify <alert-id>", "");
  c->Hidden = true;
  c->Args = ArgRule::MaxArgs(1);
  bool& demo = c->Bool("demo", "", false, "show a sample alert (nothing is installed or changed)");
  c->Run = [&demo](Command&, const std::vector<std::string>& args) { return notifyCmd(demo, args); };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
