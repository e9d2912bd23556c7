// The command line's finished screens over the stored records: the alert
// table, one alert in full, and the status dashboard (printed once, or live
// on the alternate screen). They are built as text by pure functions from
// plain records, drawn with the theme of package ui; nothing here writes a
// file or talks to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::tui {

// The alerts as a table of `width` cells: a header line, one line per alert
// in the given order and, where there is something to say, a second line of
// tags, responses that worked and the answer. No line break at the end. An
// alert whose response a restart ended shows its freeze and cut-off only
// while `inForce` (the state) still holds them.
std::string AlertTable(const std::vector<alerts::Alert>& list, int width, const config::State* inForce = nullptr);

// The whole story of one alert, as `qvl alerts show` prints it; every line
// ends in a line break.
std::string AlertDetail(const alerts::Alert& a);

// Everything the status screen shows, gathered at one moment.
struct StatusData {
  config::Config Cfg;
  std::optional<config::State> State;  // absent when it could not be read
  std::string Service;                  // the daemon's status word
  std::vector<alerts::Alert> Alerts;    // newest first, at most 8
  std::optional<Error> Err;             // why only an error can be shown
  Time At;
  bool Limited = false;  // rebuilt from the world-readable status
  int AlertCount = 0;    // limited mode only
  int OpenCount = 0;     // limited mode only
};

// Gathers the screen's data; a failure is carried in Err.
StatusData LoadStatus();
// The whole screen, every section ending in a line break.
std::string RenderStatus(const StatusData& d);
// Prints the screen once when `once` or off a terminal; otherwise the live
// view, refreshed every 2 seconds and on r, until q, esc or ctrl+c.
Status RunDashboard(bool once);

namespace detail {
std::string shortID(std::string_view id);
std::string indent(std::string_view text, int n);
// The row wrapped to `w` cells, its later lines `indent` columns in; past
// `most` lines the last one ends in "…".
std::string hang(const std::string& row, int w, int indent, size_t most = SIZE_MAX);
std::string actionList(const std::vector<config::Action>& actions);
// The live view's screen and what a key does to it: "quit", "refresh" or "".
std::string liveView(const StatusData& d);
std::string_view liveKey(std::string_view key);
}  // namespace detail

}  // namespace qvl::tui
