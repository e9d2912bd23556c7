/*
 * Decides from one alert whether its program may be let through, yielding either a rule or the
 * sentence that refuses it. The questions about permanence and one click run that same decision
 * again instead of repeating its conditions. Suggestions run it over a list, merge the alerts
 * whose rules name one program, and then compare the merged rules with the existing ones. Nothing
 * is kept between calls, and the clock is read just for the date in a rule's note.
 */
#include "trust/trust.h"

#include <openssl/sha.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/chain.h"
#include "classify/classifier.h"

namespace qvl::trust {
namespace {

// An empty `refusal` is the sign that `rule` can be used; refuse() pairs its sentence with a blank
// rule, so a half-filled one can't get out.
struct Made {
  config::IgnoreRule rule;
  std::string refusal;
  // The refusal is for want of a fingerprint only.
  bool fingerprint = false;
};

Made refuse(std::string why, bool fingerprint = false) { return {{}, std::move(why), fingerprint}; }

std::string stripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

// The decoys hit, in order, each once (case ignored, first spelling kept).
std::vector<std::string> hitBaits(const alerts::Alert& a) {
  std::vector<std::string> out;
  for (const auto& b : a.Baits) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return EqualFold(o, b.ID); });
    if (!seen) out.push_back(b.ID);
  }
  return out;
}

// Evasion and code running inside a browser are refused before the signature is looked at, so a
// valid signer doesn't outweigh them. After that the order picks the identity: command line for a
// script host, then signer, then fingerprint.
Made rules(const alerts::Alert& a) {
  if (!a.Process || a.Process->Image.empty()) return refuse("QVL doesn't know which program it was");
  const alerts::Process& p = *a.Process;
  const provenance::Result& sig = p.Signature;
  const std::string name(BaseName(p.Image));
  const bool host = classify::ScriptHost(p.Image);

  if (a.Verdict.Evasion)
    return refuse(name +
                  " used a trick meant to dodge detection; that's never trusted from an alert (for a backup or "
                  "security tool that really works that way: `qvl ignore add --allow-tricks`)");
  if (a.Verdict.Host)
    return refuse(
        "a browser going through a fake profile it doesn't know means code is running inside it; that's never "
        "trusted from an alert, or the next stealer to run its code inside " +
        name + " would be let through too");

  std::vector<std::string> baits;
  if (!a.Verdict.Swept.empty()) {
    // A sweep rule covers every decoy, so it is never made for what anything may drive.
    if (classify::Env{}.locate(p.Image) == classify::kPlaceSystem || host)
      return refuse(name + " went through several apps' data; that's never trusted for a macOS program or script host");
  } else {
    baits = hitBaits(a);
  }

  Made m;
  config::IgnoreRule& r = m.rule;
  if (p.TooBig || sig.Unchecked == "big") {
    return refuse(name + " is too big for QVL to check before it runs (over 512 MB), so it can only be let go once");
  } else if (host) {
    if (TrimSpace(p.CommandLine).empty())
      return refuse(name + " runs scripts and QVL couldn't see which one, so trusting it would trust every script");
    // The path stays exact and the command line keeps its outer blanks; the trimmed copy above
    // serves the emptiness test alone. A fingerprint is left out even when known, since it would
    // identify the interpreter and not the script.
    r.Path = p.Image;
    r.CommandLine = p.CommandLine;
    if (sig.Valid) r.Signer = sig.Signer;
  } else if (sig.Valid) {
    r.Path = classify::GeneralizePath(p.Image);
    r.Signer = sig.Signer;
  } else if (!p.SHA256.empty()) {
    r.Path = p.Image;
    r.SHA256 = ToLower(p.SHA256);
  } else if (sig.Unknown) {
    return refuse("QVL couldn't check " + name + "'s signature or fingerprint it (" +
                      stripPrefix(sig.Error, "not checked: ") + ")",
                  true);
  } else {
    return refuse("QVL couldn't fingerprint " + name +
                      " (it has no valid signature, so it's only trusted by fingerprint)",
                  true);
  }
  r.Baits = std::move(baits);
  Civil d = Now().Local().Fields();
  r.Note = fmt::format("trusted {:04d}-{:02d}-{:02d} from alert {}", d.year, d.month, d.day, a.ID);
  return m;
}

// Decoys and the note are left out, so alerts on different decoys of one program share a key.
std::string programKey(const config::IgnoreRule& r) {
  return ToLower(JoinStrings({r.Path, r.Signer, r.SHA256, r.CommandLine, r.Dir}, "|"));
}

std::string keyID(const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

}  // namespace

std::pair<config::IgnoreRule, std::string> Rule(const alerts::Alert& a) {
  Made m = rules(a);
  return {std::move(m.rule), std::move(m.refusal)};
}

// rules() marks two refusals as wanting a fingerprint. The tests here drop the one where the
// signature is unknown, and also an error such as "not checked (slow)" that arrives without the
// Unknown mark. The null test comes first because `p` is taken before rules() could refuse.
bool FingerprintExpected(const alerts::Alert& a) {
  if (!a.Process) return false;
  const alerts::Process& p = *a.Process;
  return rules(a).fingerprint && p.SHA256.empty() && !p.TooBig && !p.Signature.Unknown &&
         !p.Signature.Error.starts_with("not checked");
}

bool ForGood(const alerts::Alert& a) { return rules(a).refusal.empty() || FingerprintExpected(a); }

// An empty refusal proves Process is set, so the later terms may dereference it; keep this order.
bool OneClick(const alerts::Alert& a) {
  return rules(a).refusal.empty() && a.Process->Signature.Valid && !classify::ScriptHost(a.Process->Image);
}

std::string Describe(const std::map<std::string, std::string>& names, const config::IgnoreRule& rule) {
  std::vector<std::string> parts;
  // One identity is shown, the narrowest first: a signed script host reads as its command and its
  // signer goes unmentioned.
  if (!rule.CommandLine.empty()) {
    parts.push_back(rule.Dir.empty() ? "only this exact command: " + rule.CommandLine
                                     : "only this exact command, run in " + rule.Dir + ": " + rule.CommandLine);
  } else if (!rule.SHA256.empty()) {
    parts.push_back("only this exact file (fingerprint " + rule.SHA256.substr(0, 12) + "…)");
  } else if (!rule.Signer.empty()) {
    parts.push_back("signed by " + rule.Signer);
  }
  if (rule.Baits.empty()) {
    parts.push_back("all baits");
  } else {
    std::vector<std::string> shown;
    for (const auto& id : rule.Baits) {
      auto it = names.find(id);
      shown.push_back(it == names.end() ? id : it->second);
    }
    parts.push_back("only for: " + JoinStrings(shown, ", "));
  }
  if (rule.Tricks) parts.push_back("also when it reads in ways that look like evasion");
  return JoinStrings(parts, "; ");
}

// One existing rule has to cover the whole list by itself: separate rules for chrome and ssh don't
// add up to cover a rule for both.
bool Covered(const std::vector<config::IgnoreRule>& existing, const config::IgnoreRule& rule) {
  return std::any_of(existing.begin(), existing.end(), [&](const config::IgnoreRule& e) {
    if (!e.SameProgram(rule)) return false;
    if (e.Baits.empty()) return true;
    if (rule.Baits.empty()) return false;
    return std::all_of(rule.Baits.begin(), rule.Baits.end(), [&](const std::string& b) { return e.CoversBait(b); });
  });
}

bool Suggestion::Recommended() const { return Tier == config::kInfo && !Rule.Signer.empty(); }

std::vector<Suggestion> Suggest(const std::vector<alerts::Alert>& list,
                                const std::vector<config::IgnoreRule>& existing) {
  std::vector<Suggestion> groups;  // in first-seen order
  std::map<std::string, size_t> place;
  for (const auto& a : list) {
    if (a.Test || !a.Process || a.Process->Image.empty() || a.Kind != "read") continue;
    Made m = rules(a);
    if (!m.refusal.empty()) continue;
    std::string key = programKey(m.rule);
    // Holds an index, not a pointer, because `groups` may reallocate as it grows.
    auto [it, fresh] = place.try_emplace(key, groups.size());
    if (fresh) {
      groups.push_back({.ID = keyID(key), .Rule = m.rule, .Tier = a.Tier});
    }
    Suggestion& s = groups[it->second];
    // A rule without a bait list already covers every decoy and stays so.
    if (!fresh)
      for (const auto& b : a.Baits)
        if (!s.Rule.CoversBait(b.ID)) s.Rule.Baits.push_back(b.ID);
    if (config::Rank(a.Tier) > config::Rank(s.Tier)) s.Tier = a.Tier;
    s.Count++;
    s.Alerts.push_back(a.ID);
    if (a.Time.After(s.Last)) s.Last = a.Time;
  }
  // Coverage is judged after merging: a first alert on chrome may be covered while the finished
  // group, chrome and ssh, isn't.
  std::vector<Suggestion> out;
  for (auto& s : groups)
    if (!Covered(existing, s.Rule)) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), [](const Suggestion& x, const Suggestion& y) { return x.Count > y.Count; });
  return out;
}

}  // namespace qvl::trust
