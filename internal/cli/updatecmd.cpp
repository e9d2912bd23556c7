// `qvl update`: checking for a newer signed release and installing it with
// the person watching, the hidden `update apply` the service starts to
// install an update it downloaded itself, the automatic-updates switch and
// the update channel.
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "base/hooks.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/public.h"
#include "install/install.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "ui/ui.h"
#include "update/update.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

// Finds out which release channel applies, looks for a newer version, installs it and writes down
// how that went. runUpdate does the whole path with a person watching, while runApply starts from
// a file already downloaded and does only the install. Both ask AppArrives before Apply and, once
// Apply has succeeded, use recordUpdated and oweAppNews to leave the result in the saved state.
// channelFrom takes its two readers as functions, so its order of sources can be tried without
// files. addUpdateCmd ties the flags and subcommands to these functions.
Result<std::string> channelFrom(const std::function<Result<config::Config>()>& settings,
                                const std::function<Result<config::Public>()>& status) {
  auto cfg = settings();
  // Channel tidies the saved text: " Beta " comes out as "beta".
  if (cfg) return update::Channel(cfg->UpdateChannel);
  // With nothing installed there is no choice to respect, so stable is the answer and the public
  // status isn't read.
  if (Is(cfg.error(), config::ErrNotInstalled)) return std::string("stable");
  // Reached when the settings exist but can't be read, for example without the rights. An empty
  // channel here isn't taken for stable but leads to the refusal below, since a wrong guess could
  // offer the wrong release.
  if (auto pub = status(); pub && !pub->UpdateChannel.empty()) return update::Channel(pub->UpdateChannel);
  return Fail(Error::Refusal(
      "can't tell which update channel this computer is on (stable or beta) without administrator rights: run it "
      "as administrator"));
}

// Sets the mark only where there is none, so a "sent" already there stays and an "owed" keeps its
// first time. A failed save is ignored, as the update itself is already in place.
void oweAppNews() {
  (void)config::UpdateState([](config::State& st) {
    if (st.AppNews.empty()) {
      st.AppNews = "owed";
      st.AppNewsSince = Now();
    }
    return Ok();
  });
}

// Call it only after Apply has succeeded. Neither a failed app refresh nor a failed save is passed
// on, because the new version is installed either way. From v1.0.0 to v1.1.0 the result reads
// "updated from v1.0.0 to v1.1.0".
void recordUpdated(const std::string& from, const std::string& to) {
  (void)install::RefreshApp(to);
  (void)config::UpdateState([&](config::State& st) {
    if (!st.Update) st.Update = config::UpdateStatus{};
    st.Update->UpdatedAt = Now();
    st.Update->UpdatedTo = to;
    st.Update->Latest = to;
    st.Update->LastResult = "updated from " + from + " to " + to;
    return Ok();
  });
}

namespace {

struct UpdateDetails {
  std::string Current, Latest, Notes, Channel;
  bool Available = false;
};

// Without readable settings it prints nothing, rather than claim that the switch is on or off.
void autoNote(const std::optional<config::Config>& cfg) {
  if (!cfg) return;
  if (cfg->AutoUpdate) println(ui::Muted.Render("Automatic updates are on."));
  else println(ui::Muted.Render("Automatic updates are off. Turn them on with ") + ui::Command.Render("qvl configure"));
}

// The part of a version before its first "-".
std::string_view core(std::string_view v) { return v.substr(0, v.find('-')); }

// Checking needs no administrator rights, installing does. The order is channel, newest release,
// comparison with the running version, question, download, install, and the paths that install
// nothing return Ok early.
Status runUpdate(bool check) {
  if (!check)
    if (auto st = requireAdmin(); !st) return st;
  // The download further down is given this same Deadline instead of a new one.
  const auto ctx = update::Ctx::Within(15min);
  println(ui::Muted.Render("Checking for a new version…"));
  // Unreadable settings don't stop a check: cfg stays empty, and all it feeds is the note on
  // automatic updates.
  std::optional<config::Config> cfg;
  if (auto c = config::LoadConfig()) cfg = std::move(*c);
  auto channel = channelFrom([] { return config::LoadConfig(); }, [] { return config::LoadPublic(); });
  if (!channel) return Fail(channel.error());
  auto rel = update::Find(ctx, *channel);
  if (!rel) return Fail(rel.error());
  // A version that doesn't parse, such as "dev", is no release, which also makes `newer` false
  // whatever the site offers.
  const bool release = update::ParseVersion(Version).Valid;
  const bool newer = release && update::Newer(Version, rel->Tag);
  // Set before the first early return, so a JSON run carries these details whether or not
  // something is installed. The lambda shares ownership, as it can be called after this function
  // has returned.
  auto details = std::make_shared<UpdateDetails>(UpdateDetails{Version, rel->Tag, rel->Notes, *channel, newer});
  setDetails([details]() -> jsonf::Json {
    return {{"current", details->Current},
            {"latest", details->Latest},
            {"notes", details->Notes},
            {"channel", details->Channel},
            {"available", details->Available}};
  });
  if (!release) {
    println(fmt::format("This is a {} build, which doesn't update itself. The latest release is {}.", Version,
                        rel->Tag));
    return Ok();
  }
  if (!newer) {
    // A beta can be ahead of the newest stable release. With v1.4.0-beta.2 running and v1.3.9
    // published, nothing is newer, and core cuts the version at its first "-" to promise "v1.4.0
    // or newer".
    if (update::ParseVersion(Version).Beta != 0 && *channel == "stable")
      println(ui::Good.Render("✓") + " You have the beta " + Version + ". You'll move to the next release once it's out (" +
              std::string(core(Version)) + " or newer).");
    else
      println(ui::Good.Render("✓") + " You're on the latest version (" + Version + ").");
    autoNote(cfg);
    return Ok();
  }
  println(fmt::format("{} {} is available (you have {})", ui::Warning.Render("›"), ui::Title.Render(rel->Tag),
                      Version));
  for (const auto& line : Split(rel->Notes, "\n"))
    if (auto t = TrimSpace(line); !t.empty()) println("  " + ui::Muted.Render(t));
  if (check) {
    println(ui::Hint("Install it with", "qvl update"));
    return Ok();
  }
  // Asked only at a terminal without --yes or --json; in the other cases the install goes ahead
  // without a question.
  if (!G().yes && !G().json && ui::IsTTY()) {
    auto yes = ui::Confirm({.Title = "Install " + rel->Tag + " now?",
                            .Description = "Protection pauses for a few seconds while the service restarts.",
                            .Affirmative = "Update",
                            .Negative = "Not now",
                            .DefaultYes = true});
    // A prompt that fails counts as "Not now", and neither is an error.
    if (!yes || !*yes) return Ok();
  }
  println("");
  const std::string tag = rel->Tag, chan = *channel, from = Version;
  // The steps capture by value, so a plain string would be copied into each one. The shared
  // pointer lets the install step read the path the download step stored.
  auto path = std::make_shared<std::string>();
  const update::Release r = *rel;
  // Ctrl+C drops the download: nothing of it is installed or kept.
  auto stop = std::make_shared<std::stop_source>();
  // Joins the stop token that Ctrl+C triggers with the deadline set at the start, so either one
  // ends the download.
  const update::Ctx fetching{stop->get_token(), ctx.Deadline};
  std::vector<ui::Step> steps{
      {"Downloading " + tag,
       [=]() -> Result<std::string> {
         // In JSON mode this text becomes an output line of its own, so a program can follow the
         // progress.
         step("Downloading " + tag);
         auto p = update::Download(fetching, r, update::hooks::UpdatesDir(), chan);
         if (!p) return Fail(p.error());
         update::Cleanup(*p);
         *path = *p;
         return std::string("signature and checksum verified");
       },
       false, [stop] { stop->request_stop(); }},
      {"Installing and restarting the service",
       [=]() -> Result<std::string> {
         step("Installing and restarting the service");
         logx::Logger log(paths::LogFile(), logx::kMaxLog, false);
         // Read before Apply replaces the installed files, so the answer describes the computer as
         // it was before the update.
         const bool arrives = update::AppArrives();
         if (auto st = update::Apply(*path, [&](std::string_view line) { log.Print(line); }); !st)
           return Fail(st.error());
         if (arrives) oweAppNews();
         log.Printf("update: {} -> {} (qvl update)", from, tag);
         recordUpdated(from, tag);
         return std::string();
       }},
  };
  if (auto st = ui::RunSteps("Updating Quorvel", steps); !st) return st;
  println("\n" + ui::Good.Render("✓") + " Updated to " + tag + ".");
  autoNote(cfg);
  return Ok();
}

// Version is the new version here, since this process runs from the update being installed, and
// `from` names the one it replaces. With --from v0.9.0 and Version v1.0.0 the log says "v0.9.0 ->
// v1.0.0 (automatic)".
Status runApply(const std::string& file, const std::string& from) {
  logx::Logger log(paths::LogFile(), logx::kMaxLog, false);
  Sleep(1s);
  const bool arrives = update::AppArrives();
  if (auto st = update::Apply(file, [&](std::string_view line) { log.Print(line); }); !st) {
    // Nobody is watching this run, so the reason goes to the log and to LastResult, where it can
    // be found later. UpdatedAt and UpdatedTo keep their old values, and the error is still
    // returned for the exit code.
    log.Printf("update to {} failed: {}", Version, st.error().Text());
    (void)config::UpdateState([&](config::State& s) {
      if (!s.Update) s.Update = config::UpdateStatus{};
      s.Update->LastResult = "update to " + Version + " failed: " + st.error().Text();
      return Ok();
    });
    return st;
  }
  log.Printf("update: {} -> {} (automatic)", from, Version);
  recordUpdated(from, Version);
  if (arrives) oweAppNews();
  return Ok();
}

// Without an argument it shows the channel, otherwise it changes it. Both need administrator
// rights, because both load the settings.
Status runChannel(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  const std::string current = update::Channel(cfg->UpdateChannel);
  auto details = [](std::string channel) {
    setDetails([channel]() -> jsonf::Json { return {{"channel", channel}}; });
  };
  if (args.empty()) {
    details(current);
    println("Update channel: " +
            ui::Title.Render(current == "beta" ? "beta (new versions a few days early)" : "stable (releases only)") +
            ".  " + ui::Hint("Change:", "qvl update channel stable|beta"));
    return Ok();
  }
  const std::string want = ToLower(TrimSpace(args[0]));
  if (want != "stable" && want != "beta")
    return Fail(Error::Refusal("use `qvl update channel stable` or `qvl update channel beta`"));
  details(want);
  const bool changed = want != current;
  if (changed) {
    // Stable is saved as an empty string, so the setting holds either "beta" or nothing.
    cfg->UpdateChannel = want == "beta" ? "beta" : "";
    if (auto st = config::SaveConfig(*cfg); !st) return st;
    (void)config::UpdateState([](config::State& st) {
      // Latest was found on the channel being left and may not exist on the new one, so it is
      // cleared.
      if (st.Update) st.Update->Latest.clear();
      return Ok();
    });
  }
  if (want == "beta")
    println(ui::Good.Render("✓") +
            " This PC gets betas now: new versions a few days early, signed and checked like every release.");
  else if (update::ParseVersion(Version).Beta != 0)
    println(ui::Good.Render("✓") + " Back to releases only. You have the beta " + Version +
            ", and keep it until a release at least as new is out.");
  else
    println(ui::Good.Render("✓") + " Releases only.");
  // Choosing the channel already in use prints the same message but saves nothing and leaves the
  // service alone. After a real change, a failed reload becomes the result of the command although
  // the new channel is saved.
  if (changed) return reloadService();
  return Ok();
}

}  // namespace

void addUpdateCmd(Command& root) {
  auto c = NewCommand("update", "Install the latest signed version");
  c->GroupID = "setup";
  c->Args = ArgRule::AnyArgs();
  c->Long =
      "Checks the update server for a newer release of Quorvel.\n"
      "Updates are only installed if the release is signed with the product's release key and the download\n"
      "matches its signed checksum.\n"
      "Turn automatic updates on or off with `qvl configure`; `qvl update channel beta` also takes betas,\n"
      "a few days before everyone else.";
  c->Example = "  qvl update\n  qvl update --check\n  qvl update channel beta";
  // Add takes ownership and leaves `c` empty, so everything after it goes through the returned
  // reference.
  Command& update = root.Add(std::move(c));
  // The flag is read through this reference when the command runs, after parsing. Capturing its
  // value here would always give false.
  bool& check = update.Bool("check", "", false, "only check, don't install");
  // Writes to the same global as the general --yes, and passes its present value as the default so
  // that adding the flag doesn't change it.
  update.BoolVar(&G().yes, "yes", "y", G().yes, "don't ask for confirmation");
  update.Run = [&check](Command&, const std::vector<std::string>&) { return runUpdate(check); };

  auto apply = NewCommand("apply", "");
  // Hidden from the help, as it is meant to be started by a program and not typed.
  apply->Hidden = true;
  apply->Args = ArgRule::AnyArgs();
  Command& a = update.Add(std::move(apply));
  std::string& file = a.String("file", "", "", "verified update to install");
  std::string& from = a.String("from", "", "", "version being replaced");
  a.Run = [&file, &from](Command&, const std::vector<std::string>&) { return runApply(file, from); };

  addSwitchCmd(update, "update auto");

  auto channel = NewCommand("channel [stable|beta]", "Get new versions early (beta), or releases only (stable)");
  // With at most one argument let through, runChannel has only to tell "none" from args[0].
  channel->Args = ArgRule::MaxArgs(1);
  channel->Long =
      "On the beta channel this PC also gets betas: new versions a few days before everyone else.\n"
      "Betas are signed and checked exactly like releases, and the PC moves to the release when it comes out.\n"
      "Back on stable, a PC that runs a beta stays on it until a release at least as new is out,\n"
      "since QVL never installs an older version.";
  channel->Example = "  qvl update channel\n  qvl update channel beta\n  qvl update channel stable";
  channel->Run = [](Command&, const std::vector<std::string>& args) { return runChannel(args); };
  update.Add(std::move(channel));
}

}  // namespace qvl::cli::detail
