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

// Writes exactly the bytes of the view, which need not end in a null, and adds no newline, so
// callers bring their own.
static void Print(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

// Builds the page in two passes over the commands: the first finds the widest usage text, the
// second prints each group padded to that width.
std::string rootHelp(Command& root) {
  std::string out = "\n" + ui::Banner(kTagline) + "\n\n";
  out += " " + ui::Muted.Render("Plants fake passwords, wallets and app data that honest software has no reason") + "\n";
  out += " " + ui::Muted.Render("to read. When something goes for them, QVL freezes it, cuts its internet and tells you.") +
         "\n";
  // A command needs a group to be listed, so one added without a GroupID stays off this page even
  // when it isn't hidden.
  auto listed = [](const Command& c) { return !c.Hidden && !c.GroupID.empty(); };
  int width = 0;
  // The width is taken over all listed commands, not per group, so that the descriptions line up
  // down the whole page.
  for (const auto& c : root.Children())
    if (listed(*c)) width = std::max(width, ui::DisplayWidth("qvl " + c->Use));
  for (const auto& group : root.Groups) {
    out += "\n " + ui::Heading.Render(group.Title) + "\n";
    for (const auto& c : root.Children()) {
      if (!listed(*c) || c->GroupID != group.ID) continue;
      const std::string name = c->Name();
      // Relies on Use starting with the name: "preset [alert|balanced|strict|custom]" splits into
      // "preset" and the fainter rest, which keeps its leading space.
      const std::string rest = c->Use.substr(name.size());
      const int used = ui::DisplayWidth("qvl " + c->Use);
      // The padding can't go negative, because width is the largest value of the same measure over
      // the same commands. A different filter here than in the first pass would break that.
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
  // With no terminal there is nobody to ask, so the install command is printed and the call still
  // succeeds.
  if (!ui::IsTTY()) {
    Print("\n" + ui::Hint(" Install with", "qvl install") + "\n");
    return Ok();
  }
  Print("\n");
  // Print goes through stdio's buffer; flushing it puts the welcome text out before the question
  // is asked.
  fflush(stdout);
  auto answer = ui::Confirm({.Title = "Set it up now?",
                             .Description = "Takes about a minute. You can change everything later with qvl configure.",
                             .Affirmative = "Set it up",
                             .Negative = "Not now",
                             .DefaultYes = true});
  // Only a clear yes goes on to the installation. A no and a prompt that failed both end with the
  // hint and a success.
  if (answer && *answer) return guidedInstall();
  Print(ui::Hint(" Whenever you're ready:", "qvl install") + "\n");
  return Ok();
}

}  // namespace qvl::cli::detail
