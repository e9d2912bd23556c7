// The root's help page, the welcome page before QVL is installed, and the
// status printed once.

#include <cstdio>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "cli/internal.h"
#include "config/public.h"
#include "config/state.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

static void Print(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

std::string rootHelp(Command& root) {
  std::string out = "\n" + ui::Banner(kTagline) + "\n\n";
  out += " " + ui::Muted.Render("Plants fake passwords, wallets and app data that honest software has no reason") + "\n";
  out += " " + ui::Muted.Render("to read. When something goes for them, QVL freezes it, cuts its internet and tells you.") +
         "\n";
  auto listed = [](const Command& c) { return !c.Hidden && !c.GroupID.empty(); };
  int width = 0;
  for (const auto& c : root.Children())
    if (listed(*c)) width = std::max(width, ui::DisplayWidth("qvl " + c->Use));
  for (const auto& group : root.Groups) {
    out += "\n " + ui::Heading.Render(group.Title) + "\n";
    for (const auto& c : root.Children()) {
      if (!listed(*c) || c->GroupID != group.ID) continue;
      const std::string name = c->Name();
      const std::string rest = c->Use.substr(name.size());
      const int used = ui::DisplayWidth("qvl " + c->Use);
      out += "   " + ui::Command.Render("qvl " + name) + ui::Faint.Render(rest) + std::string(width - used, ' ') +
             "   " + ui::Muted.Render(c->Short) + "\n";
    }
  }
  out += "\n " + ui::Hint("Run", "qvl") + ui::Muted.Render(" on its own for the live dashboard, and ") +
         ui::Command.Render("qvl <command> --help") + ui::Muted.Render(" for details.") + "\n\n";
  return out;
}

std::string renderWelcome() {
  std::string out = "\n" + ui::Banner(kTagline) + "\n\n";
  out += " " + ui::Title.Render("Not set up yet.") + ui::Muted.Render(" Here's what it does:") + "\n\n";
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Plants fake passwords, wallets and app data", "that nothing legitimate ever reads"},
      {"Watches them through Apple's Endpoint Security", "no kernel extension, no scanning of your files"},
      {"Freezes whatever takes the bait", "and cuts its internet before your real data leaves"},
  };
  for (const auto& [first, second] : rows)
    out += "  " + ui::Good.Render("›") + " " + ui::Text.Render(first) + ui::Muted.Render(", " + std::string(second)) +
           "\n";
  return out;
}

Status welcome() {
  Print(renderWelcome());
  if (!ui::IsTTY()) {
    Print("\n" + ui::Hint(" Install with", "qvl install") + "\n");
    return Ok();
  }
  Print("\n");
  fflush(stdout);
  auto answer = ui::Confirm({.Title = "Set it up now?",
                             .Description = "Takes about a minute. You can change everything later with qvl configure.",
                             .Affirmative = "Set it up",
                             .Negative = "Not now",
                             .DefaultYes = true});
  if (answer && *answer) return Fail(notBuilt());  // the guided install
  Print(ui::Hint(" Whenever you're ready:", "qvl install") + "\n");
  return Ok();
}

// The service counts as running while its heartbeat is at most 5 minutes old.
static std::string Running(const Time& heartbeat) {
  if (heartbeat.IsZero()) return ui::Bad.Render("not running");
  const auto age = Now().Sub(heartbeat);
  if (age > std::chrono::minutes(5)) return ui::Bad.Render("not running") + ui::Muted.Render(" (last seen " + heartbeat.Local().RFC3339() + ")");
  return ui::Good.Render("running");
}

Status printStatusOnce() {
  std::string out = "\n" + ui::Banner(kTagline) + "\n\n";
  std::vector<std::pair<std::string, std::string>> kv;
  auto cfg = config::LoadConfig();
  if (cfg) {
    auto st = config::LoadState();
    if (!st) return Fail(st.error());
    int ok = 0, planted = 0;
    for (const auto& [id, b] : st->Baits) {
      if (b.Status == "retired") continue;
      ++planted;
      ok += b.Status == "ok";
    }
    kv.push_back({"Protection", Running(st->Heartbeat)});
    kv.push_back({"Response", cfg->PresetName()});
    kv.push_back({"Baits", fmt::format("{} planted, {} in place", planted, ok)});
    if (!st->Frozen.empty()) kv.push_back({"Frozen", std::to_string(st->Frozen.size())});
    if (st->Isolation) kv.push_back({"Offline", ui::Warning.Render("the Mac is cut off the network")});
    auto list = alerts::List(8);
    if (!list) return Fail(list.error());
    int open = 0;
    for (const auto& a : *list) open += a.Status == "open";
    kv.push_back({"Open alerts", std::to_string(open)});
    out += ui::KV(kv) + "\n";
    if (!list->empty()) {
      out += "\n " + ui::Heading.Render("Newest alerts") + "\n";
      for (const auto& a : *list)
        out += "   " + ui::Muted.Render(a.Time.Local().RFC3339()) + "  " + a.Tier + "  " + a.Title + "  " +
               ui::Faint.Render(a.ID) + "\n";
    }
    Print(out);
    return Ok();
  }
  // Without rights to the private files: the world-readable summary.
  auto pub = config::LoadPublic();
  if (!pub) {
    if (!IsNotExist(pub.error())) return Fail(pub.error());
    Print(out + " " + ui::Muted.Render("QVL publishes its status within a minute of starting.") + "\n");
    return Ok();
  }
  kv.push_back({"Protection", Running(pub->Heartbeat)});
  kv.push_back({"Baits", fmt::format("{} planted, {} in place", pub->Baits, pub->BaitsHealthy)});
  if (pub->Frozen) kv.push_back({"Frozen", std::to_string(pub->Frozen)});
  if (pub->IsolatedSince) kv.push_back({"Offline", ui::Warning.Render("the Mac is cut off the network")});
  kv.push_back({"Open alerts", std::to_string(pub->OpenAlerts)});
  out += ui::KV(kv) + "\n\n " + ui::Muted.Render("Run it with sudo for the details.") + "\n";
  Print(out);
  return Ok();
}

}  // namespace qvl::cli::detail
