/*
 * Judges a program that opened a decoy by running it through a fixed series of tests, where the
 * first one that applies gives the verdict: ignore rules, a missing path, the decoy's owner, a
 * signed program using a shared credential file, and last the start chain. The early and the final
 * judgement share one path and differ only in whether a signature result is passed, so the early
 * one can never settle on a test that needs a valid signature. The yes-or-no questions further
 * down reuse the same rule matching, place test and chain trace. Everything is const, and the end
 * maps the verdict to its stored JSON names.
 */
#include "classify/classifier.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "paths/paths.h"

namespace qvl::classify {

namespace {

// Both sides are lowered, so "acme" is found in "Acme Corp". An empty part is found in any text,
// so callers must rule it out first, as the owner test and the signer rule both do.
bool containsFolded(std::string_view text, std::string_view part) {
  return ToLower(text).find(ToLower(part)) != std::string::npos;
}

// The program's file name is one of the genuine app's, whatever the case.
bool ownerName(std::string_view path, const std::vector<std::string>& exes) {
  const std::string_view name = BaseName(path);
  return std::any_of(exes.begin(), exes.end(), [&](const std::string& e) { return EqualFold(name, e); });
}

Verdict made(config::Tier tier, std::vector<std::string> reasons) {
  return Verdict{.Tier = std::move(tier), .Reasons = std::move(reasons)};
}

}  // namespace

// Null means that no result exists yet, which differs from a result that says the signature is
// bad.
std::string SignatureNote(const provenance::Result* sig) {
  return sig == nullptr ? "signature not checked yet" : sig->String();
}

// ---- Ignore rules ----------------------------------------------------------

IgnoreRules::IgnoreRules(const std::vector<config::IgnoreRule>& rules) {
  entries_.reserve(rules.size());
  // A rule without a path gets a default pattern as a placeholder; ruleMatches tests rule.Path
  // before it consults the pattern.
  for (const config::IgnoreRule& r : rules)
    entries_.push_back({r, r.Path.empty() ? GlobPattern() : GlobPattern(r.Path)});
}

IgnoreRules::IgnoreRules(std::initializer_list<config::IgnoreRule> rules)
    : IgnoreRules(std::vector<config::IgnoreRule>(rules)) {}

// ---- The judgement ---------------------------------------------------------

Verdict Classifier::Prelim(const std::string& path, uint32_t pid, const Bait& bait) const {
  return judge(path, pid, bait, nullptr);
}

Verdict Classifier::Final(const std::string& path, uint32_t pid, const Bait& bait,
                          const provenance::Result& sig) const {
  return judge(path, pid, bait, &sig);
}

Verdict Classifier::judge(const std::string& path, uint32_t pid, const Bait& bait,
                          const provenance::Result* sig) const {
  // Rules come first, so a match outranks even the owner and kernel-read cases, and the first
  // match in settings order supplies the note. A rule naming a signer can't match while sig is
  // null, so Final may let go an access that Prelim did not.
  for (const IgnoreRules::Entry& e : Ignore) {
    if (!ruleMatches(path, pid, bait.ID, sig, e)) continue;
    const std::string& note = e.rule.Note;
    Verdict v = made(config::kInfo, {note.empty() ? std::string("matches your ignore rule")
                                                  : "matches your ignore rule (" + note + ")"});
    v.Ignored = v.ByRule = true;
    return v;
  }

  // Reads the kernel does for a client of a network share carry no program.
  if (path.empty())
    return made(config::kWarn, {"read by the kernel: usually a remote read over a network share (SMB)"});

  // Lowered because knownProgram is given lower-case names; the reasons below show this form too.
  const std::string name = ToLower(BaseName(path));
  const bool valid = sig != nullptr && sig->Valid;
  const std::string signer = sig != nullptr ? sig->Signer : std::string();
  // The owner's name where the owner installs; the place test may walk the
  // folders, so it is asked only when a signature result could use it.
  auto ownersPlace = [&] {
    // The empty-signer test matters beyond speed: containsFolded would accept any signer for an
    // empty OwnerSigner, and any validly signed program with the right name and place would pass
    // as the owner.
    return !bait.OwnerSigner.empty() && ownerName(path, bait.OwnerExes) && installedAt(path, bait.OwnerDirs);
  };

  // A check cut short by the system's own limits must not make the genuine
  // app look like a thief, nor retire the decoy on an unproven signature.
  if (sig != nullptr && sig->NotItsDoing() && ownersPlace()) {
    // DecoyOwner and Ignored both stay false here, so the access is still reported as a warning.
    return made(config::kWarn,
                {name + " is where the genuine app installs and read that app's (decoy) data, but QVL "
                        "couldn't check its signature just then: not frozen for that, and the decoy stays",
                 SignatureNote(sig)});
  }

  // All three must hold: a valid signature, the owner's name and place, and a signer containing
  // OwnerSigner. A genuine signature from another vendor fails the last test and falls through to
  // the rules below.
  if (valid && ownersPlace() && containsFolded(signer, bait.OwnerSigner)) {
    if (bait.Unadopted) {
      Verdict v = made(config::kWarn,
                       {name + " opened a fake profile that isn't one of its own: the browser only opens the profiles "
                               "it knows, so this is something else going through its data (an add-on tool, or code "
                               "running inside it)",
                        SignatureNote(sig)});
      // Host is set in place of DecoyOwner, so opening an unadopted profile is not taken as the
      // owner reading its own data.
      v.Host = true;
      return v;
    }
    Verdict v = made(config::kWarn, {"the genuine " + signer +
                                     " app read its own (decoy) data: it looks like you installed it, so this decoy is "
                                     "being retired. If you didn't install it, something is trying to switch that bait "
                                     "off"});
    v.DecoyOwner = true;
    return v;
  }

  // Vendors' kits read shared credential files on behalf of whatever program
  // links them; a shell or tool doing the same is doing someone's bidding.
  if (valid && bait.SharedSDK && !detail::knownProgram(name)) {
    Verdict v = made(config::kInfo, {"signed program (" + signer + ") doing the standard SDK credential lookup"});
    v.Ignored = true;
    return v;
  }

  // Nothing above applied, so the start chain decides. For Prelim that is every program with a
  // path and no matching ignore rule, since the tests in between need a signature result.
  detail::origin o = detail::trace(path, pid);
  Verdict v = made(std::move(o.tier), std::move(o.reasons));
  v.Agent = std::move(o.agent);
  v.NoStop = o.noStop;
  // An exemption from the chain sets both marks, while an ignore rule sets Ignored with ByRule, so
  // the two grounds stay distinguishable.
  v.Ignored = v.Builtin = o.ignored;
  return v;
}

// ---- Rules and places ------------------------------------------------------

bool Classifier::ruleMatches(const std::string& path, uint32_t pid, std::string_view bait_id,
                             const provenance::Result* sig, const IgnoreRules::Entry& entry) const {
  const config::IgnoreRule& rule = entry.rule;
  // A rule must name the program itself; a command line, folder or note
  // alone would cover anything.
  if (rule.Path.empty() && rule.Signer.empty() && rule.SHA256.empty()) return false;
  if (!rule.CoversBait(bait_id)) return false;
  if (!rule.Path.empty() && !entry.path.Match(path)) return false;
  // Every field the rule fills in must match, and empty fields are skipped. A missing or invalid
  // signature fails a rule that names a signer, even if its path matches.
  if (!rule.Signer.empty() && !(sig != nullptr && sig->Valid && containsFolded(sig->Signer, rule.Signer))) return false;
  // The command line before the hash: it is cheap, and hashing reads the file.
  if (!rule.CommandLine.empty() && !(CommandLine && SameCommandLine(CommandLine(pid), rule.CommandLine))) return false;
  // A kernel read has no file to hash, so it fails here. An unreadable file yields an empty hash,
  // which can't equal the non-empty one in the rule.
  if (!rule.SHA256.empty() && !(Hash && !path.empty() && EqualFold(Hash(path), rule.SHA256))) return false;
  return true;
}

bool Classifier::installedAt(std::string_view path, const std::vector<std::string>& dirs) const {
  if (dirs.empty()) return true;
  // An installed place is enough by itself, even when it is in none of the listed folders; the
  // list adds further places.
  if (Env.locate(path) == kPlaceInstalled) return true;
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return paths::Under(path, d); });
}

// Unlike the owner test in judge, this doesn't require OwnerSigner, so it can hold for a decoy
// whose owner judge would never recognise.
bool Classifier::OwnerCandidate(const std::string& path, const Bait& bait) const {
  return !path.empty() && ownerName(path, bait.OwnerExes) && installedAt(path, bait.OwnerDirs);
}

bool Classifier::SweepExempt(const std::string& path, uint32_t pid, const provenance::Result* sig) const {
  if (!path.empty() && detail::trace(path, pid).sweeps) return true;
  // Only a rule for every decoy vouches for reading many of them.
  return std::any_of(Ignore.begin(), Ignore.end(), [&](const IgnoreRules::Entry& e) {
    // The empty decoy list is checked first because ruleMatches gets no decoy name here; a rule
    // limited to certain decoys must not be asked.
    return e.rule.Baits.empty() && ruleMatches(path, pid, "", sig, e);
  });
}

bool Classifier::TricksAllowed(const std::string& path, uint32_t pid, std::string_view bait_id,
                               const provenance::Result* sig) const {
  return std::any_of(Ignore.begin(), Ignore.end(), [&](const IgnoreRules::Entry& e) {
    // Rules without Tricks are passed over, so an earlier match that judge would stop at doesn't
    // hide a later rule that allows them.
    return e.rule.Tricks && ruleMatches(path, pid, bait_id, sig, e);
  });
}

bool Classifier::RuleIgnores(const std::string& path, uint32_t pid, std::string_view bait_id, bool hashes) const {
  return std::any_of(Ignore.begin(), Ignore.end(), [&](const IgnoreRules::Entry& e) {
    // The hash test stands before ruleMatches so that, with hashes false, the Hash hook is never
    // reached.
    return (hashes || e.rule.SHA256.empty()) && ruleMatches(path, pid, bait_id, nullptr, e);
  });
}

bool Classifier::ProtectedProcess(std::string_view path) const { return detail::protectedProcess(path); }

bool Classifier::ProtectedAtGate(std::string_view path) const {
  return detail::protectedProcess(path, detail::Look::cheap);
}

// Locate gives a path one place, so this and UserWritable don't both hold for it; both are false
// for an installed place.
bool Classifier::SystemBinary(std::string_view path) const { return Env.locate(path) == kPlaceSystem; }

bool Classifier::UserWritable(std::string_view path) const { return Env.locate(path) == kPlacePerson; }

// ---- Package functions -----------------------------------------------------

bool ScriptHost(std::string_view path) { return detail::knownProgram(ToLower(BaseName(path))); }

std::string SecurityVendor(const provenance::Result& sig) {
  // An invalid signature yields no vendor whatever signer it claims, so a forged name earns no
  // vendor label.
  if (!sig.Valid || sig.Signer.empty()) return {};
  return std::string(detail::vendorOf(detail::vendorKey(sig.Signer)));
}

}  // namespace qvl::classify

namespace qvl::jsonf {

const Table<classify::Verdict>& TableOf<classify::Verdict>::Get() {
  using classify::Verdict;
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid. A new Verdict field needs its own entry here to be covered by the table, and tier
  // and reasons are the two entries without OmitEmpty.
  static const Table<Verdict> t = {
      F("tier", &Verdict::Tier),
      F("ignored", &Verdict::Ignored, Mode::OmitEmpty),
      F("reasons", &Verdict::Reasons),
      F("decoyOwner", &Verdict::DecoyOwner, Mode::OmitEmpty),
      F("builtin", &Verdict::Builtin, Mode::OmitEmpty),
      F("byRule", &Verdict::ByRule, Mode::OmitEmpty),
      F("swept", &Verdict::Swept, Mode::OmitEmpty),
      F("evasion", &Verdict::Evasion, Mode::OmitEmpty),
      F("host", &Verdict::Host, Mode::OmitEmpty),
      F("keepRunning", &Verdict::KeepRunning, Mode::OmitEmpty),
      F("onScreen", &Verdict::OnScreen, Mode::OmitEmpty),
      F("startedBy", &Verdict::StartedBy, Mode::OmitEmpty),
      F("startedWhere", &Verdict::StartedWhere, Mode::OmitEmpty),
      F("agent", &Verdict::Agent, Mode::OmitEmpty),
      F("noStop", &Verdict::NoStop, Mode::OmitEmpty),
      F("elevation", &Verdict::Elevation, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf
