// The doctor's repairs: each one done or failed is one sentence, and a
// failed one never stops the next.
#include <fmt/format.h>

#include "doctor/doctor.h"
#include "doctor/internal.h"
#include "base/hooks.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "virozurav/virozurav.h"
#include "watchdog/watchdog.h"

#include <sys/stat.h>

namespace qvl::doctor {

namespace {

// Full Disk Access for the watch: the pane opened for the person at the
// screen, and the service asked to look at its watch again.
std::vector<Repair> fixDetection() {
  // Asked afresh on each run, so a watch that already works opens no window and sends nothing.
  if (detail::watching()) return {};
  auto opened = hooks::OpenFullDiskAccess ? hooks::OpenFullDiskAccess() : svcctl::OpenFullDiskAccess();
  // On failure the person gets the path to the pane in words, and the service is not asked to
  // check, as nothing has changed yet.
  if (!opened)
    return {{"couldn't open Full Disk Access (" + opened.error().Text() +
                 "): open System Settings > Privacy & Security > Full Disk Access and switch on \"Brisvane\" (QVL's "
                 "background service)",
             true}};
  (void)(hooks::Send ? hooks::Send(svcctl::kCheck) : svcctl::Send(svcctl::kCheck));
  // The check request is best effort: its result is dropped, and this sentence reports only the
  // opened pane.
  return {{"opened Full Disk Access in System Settings: switch on \"Brisvane\" (QVL's background service)", false}};
}

}  // namespace

// The order matters at the end: the program is set right and the old one stopped before the status
// is read again and the service started.
std::vector<Repair> Repairs() {
  std::vector<Repair> out = fixDetection();
  auto done = [&out](std::string text) { out.push_back({std::move(text), false}); };
  auto failed = [&out](std::string text) { out.push_back({std::move(text), true}); };
  auto cfg = config::LoadConfig();
  // Every later repair depends on the settings, so without them only the Full Disk Access result
  // is returned.
  if (!cfg) return out;
  auto loaded = config::LoadState();
  // An unreadable state does not end the repairs; the undo status is then worked out from a null
  // state.
  const config::State* st = loaded ? &*loaded : nullptr;

  if (cfg->Undo.On) {
    auto sys = detail::undoSystem();
    // A copy is taken only when undo reports a problem, so a healthy setup gains no extra copy
    // from each run.
    if (sys->Supported() && !undo::StatusFrom(*sys, &*cfg, st, Now()).Problem.empty()) {
      const undo::Taken t = undo::Take(*sys, *cfg, Now());
      // When there is neither an error nor a new copy, nothing is said.
      if (t.Err) failed("could not take a copy for ransomware undo: " + t.Err->Text());
      else if (!t.Made.empty()) done("took a copy for ransomware undo");
    }
  }

  std::string status = detail::serviceStatus();
  if (detail::installed(status)) {
    auto r = hooks::EnsureAgent ? hooks::EnsureAgent() : watchdog::Ensure();
    // A result of false means the agent was already in place, so only a change gets a sentence.
    if (!r) failed("could not set up the \"QVL isn't running\" warning: " + r.error().Text());
    else if (*r) done("set up the \"QVL isn't running\" warning");
  }

  if (!cfg->VirOzurav.On) {
    auto r = hooks::ShieldDisengage ? hooks::ShieldDisengage() : virozurav::Disengage();
    // A failure here is left out of the report; only a setting really removed is told.
    if (r && *r) done("took out the DNS setting VirOzurav left");
  }

  if (detail::installed(status)) {
    const std::string program = paths::InstalledService();
    if (auto p = detail::serviceProgram(); p && !p->empty() && !paths::Same(*p, program)) {
      struct stat sb {};
      // Checked before registering, so that the service is never pointed at a program that isn't
      // there.
      if (stat(program.c_str(), &sb) != 0) {
        failed("the service runs " + *p + ", and QVL's own program is missing: run `qvl install`");
      } else if (auto w = hooks::InstallOrUpdate ? hooks::InstallOrUpdate(program) : svcctl::InstallOrUpdate(program);
                 !w) {
        failed("could not set the service back to QVL's program: " + w.error().Text());
      } else {
        done("set the service back to " + program + " (it ran " + *p + ")");
        (void)(hooks::Stop ? hooks::Stop() : svcctl::Stop());
      }
    }
  }

  // Read again because the step above may have stopped the service. With the earlier value,
  // kRunning would skip the start and leave it stopped.
  status = detail::serviceStatus();
  if (status != svcctl::kRunning) {
    if (auto s = hooks::Start ? hooks::Start() : svcctl::Start(); !s)
      failed("could not start the service: " + s.error().Text());
    else
      done("service started");
  }
  return out;
}

}  // namespace qvl::doctor
