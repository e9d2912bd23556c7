// Trust from alerts: turning a caught program the person vouches for into an
// ignore rule (or the one sentence saying why no lasting rule may be made),
// whether that trust may be one click or permanent, the rule in words, and the
// rules worth suggesting after a quiet learning period. Nothing here writes a
// file: callers store rules through the settings and alerts through the store.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "base/timeval.h"
#include "config/config.h"

namespace qvl::trust {

// The rule an alert makes and the refusal sentence: the sentence is empty when
// the rule can be made, and the rule is empty when it can't.
std::pair<config::IgnoreRule, std::string> Rule(const alerts::Alert& a);

// Trusting the alert's program can be permanent, now or once the program has
// been fingerprinted.
bool ForGood(const alerts::Alert& a);

// The refusal is only for want of a fingerprint the caller can still take.
bool FingerprintExpected(const alerts::Alert& a);

// A notification may offer trust with one click.
bool OneClick(const alerts::Alert& a);

// The rule in one line of words; `names` maps bait IDs to their names.
std::string Describe(const std::map<std::string, std::string>& names, const config::IgnoreRule& rule);

// One rule worth suggesting: the alerts that would all make it.
struct Suggestion {
  std::string ID;                   // 12 hex digits from the program key
  config::IgnoreRule Rule;          // the first alert's rule with the group's bait IDs added
  int Count = 0;                    // alerts in the group
  config::Tier Tier;                // the highest tier among them
  qvl::Time Last;                   // the newest alert time
  std::vector<std::string> Alerts;  // alert IDs, in the order given

  // An "info" group whose rule trusts a signer.
  bool Recommended() const;
};

// Groups the alerts that would make the same rule, drops what `existing`
// already covers, and orders the rest by count, largest first.
std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list,
                                const std::vector<config::IgnoreRule>& existing);

// Some existing rule already lets through everything `rule` would.
bool Covered(const std::vector<config::IgnoreRule>& existing, const config::IgnoreRule& rule);

}  // namespace qvl::trust
