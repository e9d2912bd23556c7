// What the views read: the existence checks that action preparation asks,
// an alert by ID, release versions, and the locked view built from the
// world-readable status file.
#include <sys/stat.h>


#include <nlohmann/json.hpp>

#include "alerts/alerts.h"
#include "appapi/appapi.h"
#include "appapi/internal.h"
#include "appapi/views.h"
#include "baits/catalog.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/config.h"
#include "config/public.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::appapi {

// Answers whether the things an action names exist, loads alerts, compares release versions and
// builds the locked view. Each check tests the ID's pattern before using it in a path or lookup,
// and DefaultExists bundles the four for Prepare. An alert counts when its file is a regular one;
// lstat doesn't follow a link in its place. Settings or state that can't be read make the checks
// that need them answer no. For the locked view, LoadLocked reads the public status and LockedView
// turns it into JSON.
bool AlertExists(std::string_view id) {
  if (!alertIDPattern(id)) return false;
  struct stat st{};
  const std::string path = JoinPath(paths::AlertsDir(), std::string(id) + ".json");
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool BaitExists(std::string_view id) {
  if (!baitIDPattern(id)) return false;
  auto st = config::LoadState();
  if (!st) return false;
  auto it = st->Baits.find(std::string(id));
  // A retired bait may still have its entry in the state but counts as missing.
  return it != st->Baits.end() && it->second.Status != "retired";
}

bool InCatalog(std::string_view id) { return baitIDPattern(id) && baits::ByID(id).has_value(); }

bool RuleExists(std::string_view id) {
  if (!hex12Pattern(id)) return false;
  auto cfg = config::LoadConfig();
  if (!cfg) return false;
  for (const auto& r : cfg->Ignore)
    if (r.ID() == id) return true;
  return false;
}

// Filled by position with functions of one and the same signature, so the compiler wouldn't notice
// a swap.
Exists DefaultExists() { return Exists{AlertExists, BaitExists, InCatalog, RuleExists}; }

Result<alerts::Alert> LoadAlert(std::string_view id) {
  // A malformed ID is quoted in the refusal, while a well-formed one without a file gets its own
  // message.
  if (!alertIDPattern(id)) return Fail(Error::Refusal("not an alert: " + Quote(id)));
  if (!AlertExists(id)) return Fail(Error::Refusal("no alert " + std::string(id)));
  return alerts::Load(id);
}

// ---- versions ------------------------------------------------------------------------

namespace {

std::optional<int> Part(std::string_view s) { return detail::Digits(s, 6); }

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.starts_with('v')) return std::nullopt;
  s.remove_prefix(1);
  Version v;
  // Stands for "no beta suffix" and puts a final release above its betas: v1.2.0 compares with
  // 1073741824, v1.2.0-beta.3 with 3.
  v.pre = 1 << 30;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view suffix = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!suffix.starts_with("beta.")) return std::nullopt;
    auto n = Part(suffix.substr(5));
    // Beta numbers start at 1, so "-beta.0" makes the whole version invalid.
    if (!n || *n == 0) return std::nullopt;
    v.pre = *n;
  }
  const auto parts = Split(s, ".");
  if (parts.size() != 3) return std::nullopt;
  int* into[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = Part(parts[i]);
    if (!n) return std::nullopt;
    *into[i] = *n;
  }
  return v;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto a = parseVersion(current), b = parseVersion(candidate);
  // A text that isn't a release version, such as "dev", is neither newer nor older than another.
  if (!a || !b) return false;
  // Compared field by field from the left: v0.11.1-beta.1 beats v0.11.0 because the patch number
  // decides before the beta does.
  return std::tie(b->major, b->minor, b->patch, b->pre) > std::tie(a->major, a->minor, a->patch, a->pre);
}

// ---- the locked view ---------------------------------------------------------------------

std::string LockedView(const config::Public* pub, std::string_view version, std::string_view alert_id, Time now) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["mode"] = "locked";
  j["version"] = version;
  // These values stand when there is no public status at all.
  std::string state = "stopped", headline = "Not running";
  bool frozen = false, isolated = false;
  int baits = 0, healthy = 0, open = 0;
  Time heartbeat;
  auto health = nlohmann::ordered_json::array();
  if (pub) {
    if (!pub->Version.empty()) j["version"] = pub->Version;
    baits = pub->Baits;
    healthy = pub->BaitsHealthy;
    // Waiting takes precedence whenever it is present, even at zero; OpenAlerts is the fallback.
    open = pub->Waiting ? *pub->Waiting : pub->OpenAlerts;
    heartbeat = pub->Heartbeat;
    bool unhealthy = false;
    for (const auto& h : pub->Health) {
      nlohmann::ordered_json line;
      line["name"] = h.Name;
      line["ok"] = h.OK;
      if (!h.Detail.empty()) line["detail"] = h.Detail;
      health.push_back(line);
      unhealthy = unhealthy || !h.OK;
    }
    isolated = pub->IsolatedSince.has_value();
    // Without CutOff, blocked items count just while alerts are open: Blocked 2 with OpenAlerts 0
    // isn't frozen.
    frozen = pub->CutOff ? (pub->Frozen > 0 || *pub->CutOff > 0)
                         : (pub->Frozen > 0 || (pub->Blocked > 0 && pub->OpenAlerts > 0));
    const bool attention = baits == 0 || healthy < baits || unhealthy;
    // A heartbeat exactly 300 seconds old is still fresh; a missing one is stale.
    const bool stale = heartbeat.IsZero() || now.Sub(heartbeat) > std::chrono::seconds(300);
    // The first match wins. Staleness comes first because an old status says nothing about the
    // present, though the isolated and frozen flags are still reported as read.
    if (stale) {
      state = "stopped", headline = "Not running";
    } else if (isolated) {
      state = "isolated", headline = "Offline: something was caught";
    } else if (frozen) {
      state = "frozen", headline = "Something is frozen";
    } else if (attention) {
      state = "attention", headline = "Needs a look";
    } else {
      state = "protected", headline = "Protected";
    }
  }
  j["state"] = state;
  j["headline"] = headline;
  j["somethingFrozen"] = frozen;
  j["isolated"] = isolated;
  j["baits"] = baits;
  j["baitsHealthy"] = healthy;
  j["openAlerts"] = open;
  if (!heartbeat.IsZero()) j["heartbeat"] = heartbeat.RFC3339();
  j["health"] = health;
  if (!alert_id.empty()) j["alert"] = alert_id;
  // Invalid UTF-8 is replaced by a substitute character; the library's default handler would throw
  // instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string LoadLocked(std::string_view version, std::string_view alert_id) {
  auto pub = config::LoadPublic();
  // An ID that fails the pattern becomes empty, and LockedView then leaves out the alert member.
  const std::string_view id = alertIDPattern(alert_id) ? alert_id : std::string_view();
  return LockedView(pub ? &*pub : nullptr, version, id, Now());
}

}  // namespace qvl::appapi
