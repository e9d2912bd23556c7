// The judgement of a program that opened a decoy: how serious the access is,
// whether to let it go and on whose authority, the plain sentences that say
// why, and marks that tell the detection engine what kind of reader this is.
//
// The rules here settle the cases that need no start chain: the person's
// ignore rules, a read with no program behind it, the decoy's genuine owner
// and a signed program doing a vendor kit's standard credential look-up.
// Everything else is judged by the start chain (chain.h). The same classifier
// answers the engine's smaller questions (owner candidates, sweep exemptions,
// allowed tricks, places) and is rebuilt whole on every settings load, never
// changed afterwards, so concurrent readers need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/chain.h"
#include "config/config.h"
#include "provenance/provenance.h"

namespace qvl::classify {

// The judgement of one access. Stored in every alert as its "verdict" (see
// classify/tables.h). The classifier's rules set only Tier, Ignored, Reasons,
// DecoyOwner, Builtin, ByRule, Host, Agent and NoStop; the detection engine
// fills the rest on verdicts of its own.
struct Verdict {
  config::Tier Tier;                 // "tier": "info", "warn" or "critical"
  bool Ignored = false;              // "ignored": let the access go without an alert
  std::vector<std::string> Reasons;  // "reasons": the main finding first, the signature note second
  bool DecoyOwner = false;           // "decoyOwner": the genuine app read its own (decoy) data
  bool Builtin = false;              // "builtin": let go by a built-in exemption
  bool ByRule = false;               // "byRule": let go by one of the person's ignore rules
  std::vector<std::string> Swept;    // "swept": the apps whose decoys a sweep read
  bool Evasion = false;              // "evasion": the program tried to evade
  bool Host = false;                 // "host": a genuine program carrying someone else's code
  bool KeepRunning = false;          // "keepRunning": left running
  bool OnScreen = false;             // "onScreen": shows a window
  std::string StartedBy;             // "startedBy": what started the program
  std::string StartedWhere;          // "startedWhere": where it was started
  std::string Agent;                 // "agent": the coding agent it belongs to
  bool NoStop = false;               // "noStop": never stop it
  std::string Elevation;             // "elevation": how it came to run with administrator rights

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// A decoy as the classifier sees it; the engine fills it from the catalog for
// the decoy that was opened.
struct Bait {
  std::string ID;
  std::vector<std::string> OwnerExes;  // executable names of the genuine app
  std::string OwnerSigner;             // the genuine app's signing name, or a part of it; may be empty
  std::vector<std::string> OwnerDirs;  // where the genuine app installs; empty: anywhere
  bool Unadopted = false;              // a fake profile the genuine app has not taken up as its own
  bool SharedSDK = false;              // a credential file vendors' kits read for any program
};

// A way of gaining administrator rights and the sentence explaining it.
// Nothing on this system produces one.
struct Trick {
  std::string Route;
  std::string Why;
};

// The signature note of a verdict: "signature not checked yet" without a
// result, else the result's own text.
std::string SignatureNote(const provenance::Result* sig);

// The person's ignore rules in the order the settings hold them, each with its
// path pattern compiled once, when the classifier is built from the settings.
class IgnoreRules {
 public:
  struct Entry {
    config::IgnoreRule rule;
    GlobPattern path;  // rule.Path compiled; unused when that is empty
  };

  IgnoreRules() = default;
  // Implicit, so that a classifier is built straight from the settings' list.
  IgnoreRules(const std::vector<config::IgnoreRule>& rules);
  IgnoreRules(std::initializer_list<config::IgnoreRule> rules);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct Classifier {
  classify::Env Env;
  IgnoreRules Ignore;

  // Hooks the engine fills when it builds the classifier. An unset hook makes
  // every rule that needs it fail to match.

  // The file's SHA-256 as lower-case hexadecimal, empty when unreadable.
  std::function<std::string(const std::string& path)> Hash;
  // The process's command line, empty when unknown.
  std::function<std::string(uint32_t pid)> CommandLine;
  // Carried for the engine's platform checks, which this system does not have:
  // nothing sets them here and no rule calls them.
  std::function<std::string(const std::string&)> Armed;
  std::function<std::optional<std::string>(const std::string&, const std::string&)> TaskBorn;

  // The judgement before the engine has the program's signature result.
  Verdict Prelim(const std::string& path, uint32_t pid, const Bait& bait) const;
  // The judgement with the signature result.
  Verdict Final(const std::string& path, uint32_t pid, const Bait& bait, const provenance::Result& sig) const;

  // The program bears one of the decoy's owner names and sits where the owner
  // installs; the signer is not looked at.
  bool OwnerCandidate(const std::string& path, const Bait& bait) const;
  // The program may read many decoys without counting as a sweep. `sig` may be
  // null (no signature result).
  bool SweepExempt(const std::string& path, uint32_t pid, const provenance::Result* sig) const;
  // One of the person's rules that allow tricks covers this program and
  // decoy. `sig` may be null.
  bool TricksAllowed(const std::string& path, uint32_t pid, std::string_view bait_id,
                     const provenance::Result* sig) const;
  // One of the person's ignore rules covers this program and decoy without a
  // signature (a rule that names a signer needs one, so it doesn't). Without
  // `hashes`, a rule that names the program's hash doesn't either: the decoy
  // gate opens no program file (it may be a decoy itself), and leaves such a
  // rule to the decision.
  bool RuleIgnores(const std::string& path, uint32_t pid, std::string_view bait_id, bool hashes = true) const;
  // A system process that must never be frozen or killed.
  bool ProtectedProcess(std::string_view path) const;
  // The same, told without opening the program or checking its signature: a
  // protected name where only an administrator can have put it.
  bool ProtectedAtGate(std::string_view path) const;
  // The path lies in one of Apple's system places.
  bool SystemBinary(std::string_view path) const;
  // The path lies where the person (or anything running as the person) can
  // change it.
  bool UserWritable(std::string_view path) const;

 private:
  // The judgement; `sig` is null for Prelim.
  Verdict judge(const std::string& path, uint32_t pid, const Bait& bait, const provenance::Result* sig) const;
  // Whether one ignore rule covers the program and decoy. `bait_id` may be
  // empty (rules without a decoy list only).
  bool ruleMatches(const std::string& path, uint32_t pid, std::string_view bait_id, const provenance::Result* sig,
                   const IgnoreRules::Entry& rule) const;
  // No folders, an installed place, or strictly inside one of the folders
  // (without regard to case).
  bool installedAt(std::string_view path, const std::vector<std::string>& dirs) const;
};

// The program's name, in lower case, is one of the known shells, script
// interpreters and command-line tools.
bool ScriptHost(std::string_view path);

// The security vendor's display name for a valid signature whose signer is
// in the vendor table, else empty.
std::string SecurityVendor(const provenance::Result& sig);

}  // namespace qvl::classify
