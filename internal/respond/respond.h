// The person's answers to a catch: give everything back for one alert or for
// all (Release), save the evidence and kill the frozen program (Kill), or let
// it run again with its internet back, trusting nothing (Resume).
//
// Run as root in a command beside the background service. The state changes
// only inside config::UpdateState and alerts only inside alerts::Update.
// Processes are killed inside the state update; they are resumed (and
// programs unblocked) only once the update that drops their records is
// written, and their records are put back when that fails, so that a failed
// write never leaves a program running that the state still holds frozen.
// After a state change the service is told to bring its holds in line
// (SIGUSR2).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::respond {

// What was done, one sentence each, and what failed, in the order of the
// steps.
struct Report {
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
};

// A report and the error of the state update or of loading the alert.
struct Outcome {
  Report report;
  Status err;
};

// Lifts every response for the full alert ID, or for all alerts when it is
// empty. Never fails: failures are sentences of the report.
Report Release(std::string_view alertID);

// Saves the evidence of the alert's frozen program, then kills its frozen
// processes. The ID may be any unique part of one.
Outcome Kill(std::string_view alertID);

// Lets the alert's frozen processes run again and gives their internet back.
Outcome Resume(std::string_view alertID);

// Makes sure the evidence of a still-frozen program is saved: waits for the
// service's own autopsy when it may be running, else runs one here. Never
// fails; appends "evidence saved to ..." when it knows of evidence.
void Preserve(const alerts::Alert& a, Report& report);

// ---- Seams ------------------------------------------------------------------

// Tells the background service to reconcile its holds with the state.
extern std::function<Status()> Reconcile;

// Waits up to `limit` for the autopsy of the alert to finish, polling the
// stored alert every 500 ms; returns the alert as last loaded (running out of
// time is no error) or the load's error.
extern std::function<Result<alerts::Alert>(std::string_view id, std::chrono::nanoseconds limit)> WaitAutopsy;

// Runs the autopsy here from the stored alert, the settings (may be null) and
// the state, with no flight-recorder or network-record query. Fails when no
// case can be built (the alert is about no program, or nothing of it is left
// frozen).
extern std::function<Result<alerts::Autopsy>(const alerts::Alert& a, const config::Config* settings,
                                             const config::State& state)>
    AutopsyHere;

// How long Preserve waits for the service's autopsy, and the age under which
// an alert's autopsy counts as running.
inline constexpr std::chrono::seconds kWaitForAutopsy{90};
inline constexpr std::chrono::seconds kFreshAlert{180};
// Release of all looks at this many of the newest alerts.
inline constexpr int kResolveWindow = 200;

}  // namespace qvl::respond
