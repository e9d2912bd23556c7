// The records the desktop app's screens are drawn from, each built fresh per
// request from the files on disk, and the checks behind action preparation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "appapi/appapi.h"
#include "base/error.h"
#include "base/timeval.h"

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

}  // namespace qvl::appapi
