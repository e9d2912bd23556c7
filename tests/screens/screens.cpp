// One finished screen of `qvl` drawn from fixed records whose program-chosen
// fields are hostile (escape sequences, a right-to-left override, invalid
// UTF-8, a 10,000-character name), for the pane checks of screens.sh:
//
//   qvl_screens status|alerts|detail|card|virozurav|wizard|confirm
//
// The data folder is a temporary one, removed at the end.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "alerts/alerts.h"
#include "base/testutil.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "tui/tui.h"
#include "ui/form.h"
#include "ui/ui.h"
#include "wizard/wizard.h"

namespace qvl {
namespace {

const std::string kEscape = "evil\x1b]0;PWNED\x07\x1b[31mred\x1b[2J\x1b[999C";
const std::string kRTL = "invoice\u202Egpj.exe";
const std::string kBroken = std::string("bad\xff\xfe\xc3") + "name";
const std::string kLong(10000, 'A');

alerts::Alert Caught(const std::string& exe, const std::string& id, const std::string& tier) {
  alerts::Alert a;
  a.ID = id;
  a.Time = Time::Unix(1765776677);
  a.Tier = tier;
  a.Title = "Something read " + exe;
  a.Summary = exe + " read your browser's saved passwords";
  a.Status = "open";
  a.Process = alerts::Process{};
  a.Process->PID = 4242;
  a.Process->Image = "/tmp/" + exe;
  a.Process->CommandLine = "/tmp/" + exe + " --steal " + kEscape + " " + kLong;
  a.Process->User = "alice";
  a.Baits = {{"b1", "Chrome passwords", "/Users/alice/Library/" + kBroken, "read", {}}};
  a.Actions = {{"freeze", true, "", {}}};
  return a;
}

std::vector<alerts::Alert> Alerts() {
  return {Caught(kEscape, "20261215-053117-ab12", "critical"), Caught(kRTL, "20261215-053118-cd34", "warn"),
          Caught(kBroken, "20261215-053119-ef56", "info"), Caught(kLong, "20261215-053120-0a78", "critical")};
}

config::Config Settings() {
  config::Config c = config::Defaults();
  (void)c.ApplyPreset("strict");
  c.LearningUntil = Now().Add(std::chrono::hours(50));
  c.Undo.On = true;
  c.VirOzurav.On = true;
  c.VirOzurav.Categories = {"malware", "ads", "telemetry", "adult", "gambling", "social", "piracy", "bypass"};
  return c;
}

config::State StateWithEverything() {
  config::State st;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "bait-" + std::to_string(i);
    st.Baits[id] = {.ID = id, .Status = "ok"};
  }
  for (const char* id : {"ssh-key", "aws", "exodus"}) st.Waiting[id] = {.Name = id};
  st.Heartbeat = Now();
  st.ServiceVersion = "v0.12.3";
  st.Health = {{"Event watch", true, "eslogger running, 1,204 events in the last minute from " + kEscape},
               {"VirOzurav", true, ""},
               {"Network guard", true, "ok"},
               {"Decoy file " + kRTL, false, "changed by " + kBroken + " " + kLong}};
  return st;
}

int Show(const std::string& screen) {
  testutil::TempDir root;
  paths::Root = [p = root.Path()] { return p; };
  ui::hooks::ShieldSupported = [] { return true; };
  ui::hooks::UndoSupported = [] { return true; };
  auto out = [](const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
  };
  if (screen == "status") {
    tui::StatusData d;
    d.Cfg = Settings();
    d.State = StateWithEverything();
    d.Service = "running";
    d.Alerts = Alerts();
    d.At = Now();
    out(tui::RenderStatus(d));
  } else if (screen == "alerts") {
    out(tui::AlertTable(Alerts(), ui::Width()) + "\n");
  } else if (screen == "detail") {
    out(tui::AlertDetail(Alerts()[0]));
  } else if (screen == "card") {
    config::Secrets sec;
    sec.Phone.Kind = "ntfy";
    sec.Phone.Ntfy.Server = "https://ntfy.example.com";
    sec.Phone.Ntfy.Topic = "qvl-" + kLong.substr(0, 120);
    const auto st = StateWithEverything();
    out(cli::detail::renderDoneCard(Settings(), &st, &sec, true) + "\n");
  } else if (screen == "virozurav") {
    // The scutil stand-in over a resolver file and key store of this run.
    setenv("QVL_SCUTIL_DIR", (root.Path() + "/scutil").c_str(), 1);
    testutil::WriteText(root.Path() + "/resolv.conf", "nameserver 192.0.2.53\n");
    setenv("QVL_RESOLV_CONF", (root.Path() + "/resolv.conf").c_str(), 1);
    platform::Programs["/usr/sbin/scutil"] = QVL_SCUTIL_TOOL;
    if (auto st = config::SaveConfig(Settings()); !st) return 2;
    char a0[] = "qvl", a1[] = "virozurav";
    char* argv[] = {a0, a1, nullptr};
    return cli::Execute(2, argv);
  } else if (screen == "wizard") {
    wizard::WizardInput in;
    in.User.Name = "alice " + kRTL;
    in.User.Profile = "/Users/" + kBroken;
    for (const auto& spec : baits::Catalog()) in.Plan.push_back({spec, true, ""});
    auto r = wizard::RunWizard(in);
    out(r && r->Ok ? "ANSWERED\n" : "NOT ANSWERED\n");
  } else if (screen == "confirm") {
    auto a = ui::Confirm({.Title = "Uninstall Quorvel?",
                          .Description = "Removes the service, every bait and QVL's network rules (pf), lets go of "
                                         "anything still frozen,\nand takes back its Full Disk Access.",
                          .Affirmative = "Uninstall",
                          .Negative = "Cancel",
                          .DefaultYes = false});
    out(!a ? "NO ANSWER\n" : *a ? "YES\n" : "NO\n");
  } else {
    fprintf(stderr, "unknown screen %s\n", screen.c_str());
    return 2;
  }
  return 0;
}

}  // namespace
}  // namespace qvl

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qvl_screens <screen>\n");
    return 2;
  }
  return qvl::Show(argv[1]);
}
