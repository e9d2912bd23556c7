// The records the desktop app's screens are drawn from, each built fresh per
// request from the files on disk, and the checks behind action preparation.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "appapi/appapi.h"
#include "baits/catalog.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "undo/undo.h"
#include "virozurav/virozurav.h"
#include "whatsnew/whatsnew.h"

namespace qvl::config {
struct Public;
}

namespace qvl::appapi {

// The existence checks action preparation uses by default.
bool AlertExists(std::string_view id);  // a regular file alerts/<id>.json, links not followed
bool BaitExists(std::string_view id);   // planted and not retired
bool InCatalog(std::string_view id);
bool RuleExists(std::string_view id);
Exists DefaultExists();

// "not an alert: %q", "no alert %s", or the alert store's answer.
Result<alerts::Alert> LoadAlert(std::string_view id);

// A release version vX.Y.Z or vX.Y.Z-beta.N; a release sorts after its betas.
struct Version {
  int major = 0, minor = 0, patch = 0, pre = 0;
};
std::optional<Version> parseVersion(std::string_view text);
// Both parse and the candidate is strictly newer.
bool Newer(std::string_view current, std::string_view candidate);

// The view for anyone, from the world-readable status file (or none): JSON
// text. LoadLocked reads the file and never fails.
std::string LockedView(const config::Public* pub, std::string_view version, std::string_view alert_id, Time now);
std::string LoadLocked(std::string_view version, std::string_view alert_id);

// ---- The view source ------------------------------------------------------------

// The network shield's facts as the VirOzurav view reads them.
struct ShieldData {
  bool Supported = false;  // the dynamic-store tool is there
  std::string Why;         // when not supported, the reason
  virozurav::StatsView Stats;
  std::map<std::string, virozurav::SourceState> Index;  // list ID -> download state
  bool Engaged = false;    // the system's DNS goes to the shield now
};

struct VirOzuravView;
struct VirOzuravSummary;

// Everything a view reads, loaded once per request and read-only afterwards.
// After Load, Config and State are always there; builders still accept them
// absent (the default settings, an empty state).
struct Source {
  std::string Version;
  Time Now;
  std::optional<config::Config> Config;
  std::optional<config::State> State;
  std::vector<alerts::Alert> Alerts;  // newest 500 readable, newest first
  bool ServiceRunning = false;
  std::string PhoneVia;                 // the phone channel's kind; empty: none or unreadable
  std::optional<config::Secrets> Secrets;  // never copy secret values out of it
  std::vector<baits::Availability> Plan;   // filled only by LoadPlan
  bool ClipboardSupported = false;
  bool MinersSupported = false;
  bool TraySupported = false;
  std::optional<ShieldData> Shield;
  bool Updatable = false;  // the given version is a release version
  std::function<bool(std::string_view current, std::string_view candidate)> Newer;
  std::optional<activity::Log> Activity;
  std::function<qvl::Status()> UndoSupported;  // unset: the undo package's own check

  // Fills Plan: what of the catalog can be planted for the person.
  void LoadPlan();
  // The undo status over the settings, the state and Now.
  undo::Status undoStatus() const;
  // The shield panel of the settings view, and its home-screen summary.
  VirOzuravView VirOzurav() const;
  VirOzuravSummary virOzuravSummary() const;
  // The shield statistics cut to today (local calendar date of Now).
  virozurav::StatsView statsToday() const;
};

// Reads everything the views may need. A "dev" version takes the version the
// service recorded. Fails when the settings, the state or the alerts folder
// cannot be read; everything else missing is left empty.
Result<Source> Load(std::string_view version);
ShieldData LoadShield();

// The undo package's support check around a Source's hook.
class undoSupport : public undo::Supporter {
 public:
  explicit undoSupport(std::function<qvl::Status()> fn) : fn_(std::move(fn)) {}
  qvl::Status Supported() const override;

 private:
  std::function<qvl::Status()> fn_;
};

// ---- The VirOzurav view -------------------------------------------------------------

struct VirOzuravList {
  std::string id, label, says, caveat, warn;
  bool on = false, recommended = false;
  int64_t names = 0;
  Time updated;  // zero: none
  std::string problem;
  int64_t blockedToday = 0;
};

struct VirOzuravToday {
  int64_t blocked = 0, answered = 0;
  double avgMs = 0;
};

struct VirOzuravHit {
  Time time;
  std::string name, listed, category;
  int count = 0;
};

struct VirOzuravView {
  bool supported = false;
  std::string why;
  bool on = false, filtering = false;
  std::string problem;
  Time pausedUntil;  // zero: not paused
  int64_t names = 0;
  std::vector<VirOzuravList> lists;
  std::vector<std::string> allow;
  VirOzuravToday today;
  std::vector<VirOzuravHit> recent;
  std::string source;
  int maxAllow = 500;

  whatsnew::VirOzuravFacts WhatsNewFacts() const;
  // The JSON object, keys in the view's order.
  std::string JSON() const;
};

struct CategoryCount {
  std::string id, label;
  int64_t count = 0;
};

struct VirOzuravSummary {
  bool supported = false, on = false, filtering = false, paused = false;
  int64_t blockedToday = 0;
  std::vector<CategoryCount> byCategory;
  int lists = 0;

  std::string JSON() const;
};

// ---- The screens' views: each one JSON text, built afresh from its source ---------------

std::string Snapshot(const Source& src);
std::string Baits(const Source& src);
std::string Catalog(const Source& src);  // from the source's plan: LoadPlan first
std::string Settings(const Source& src);
std::string History(const Source& src);
std::string AlertView(const Source& src, const alerts::Alert& a);
std::string Trusted(const Source& src);

}  // namespace qvl::appapi
