// What an alert asks of the person: the answers it still offers, its to-do
// list and recovery checklist, and the commands to type next.
#include <openssl/evp.h>

#include <algorithm>

#include "alerts/alerts.h"
#include "base/text.h"

namespace qvl::alerts {

namespace {

bool isOpen(const Alert& a) { return a.Status == kOpen; }

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

// How the kinds of hosted code are named to the person.
std::string hostedNoun(const Hosted& h) {
  // A kind outside these lists falls through to "file", so the look-up line in Checklist still
  // reads as a sentence.
  if (oneOf(h.Kind, {"dll", "com", "cpl"})) return "DLL";
  if (h.Kind == "script") return "script";
  return "file";
}

constexpr std::string_view kVirusTotal = "https://www.virustotal.com/gui/file/";

constexpr std::string_view kClosing =
    "Strongly consider erasing the Mac and reinstalling macOS (back up your documents, not your apps): stealers "
    "often drop more malware. At the least, remove anything you don't recognise from System Settings > General > "
    "Login Items.";

// Must match the start of the recorded freeze detail byte for byte, including the trailing space.
// If the wording drifts apart, InjectorNames and InjectorStarters come back empty and NextSteps
// stops naming the program.
constexpr std::string_view kInjectedPrefix = "the program that put its code in: ";

// The successful "freeze" results that name the program that put its code in.
std::vector<std::string_view> injectorDetails(const Alert& a) {
  // The views point into the strings of a.Actions, so they hold only as long as the alert lives
  // and its actions stay unchanged. They keep the order of the actions, which makes front() the
  // earliest one listed.
  std::vector<std::string_view> out;
  for (const auto& r : a.Actions)
    if (r.OK && r.Action == config::kFreeze && r.Detail.starts_with(kInjectedPrefix)) out.push_back(r.Detail);
  return out;
}

std::string joined(const std::vector<std::string>& names) { return JoinStrings(names, ", "); }

}  // namespace

// Builds the offered words in a fixed order: kill, resume, trust, release. An alert that is not
// open, is a test or has no process offers nothing, even while the Mac is isolated for it.
std::vector<std::string> Answers(const Alert& a, const config::State& st) {
  std::vector<std::string> out;
  if (!isOpen(a) || a.Test || !a.Process) return out;
  const bool frozen = st.IsFrozen(a.ID);
  // Blocks are matched by alert ID here, not by path: a block made under another alert on the same
  // program does not make this one held. CutOff asks the path question instead.
  const bool held =
      frozen || std::ranges::any_of(st.Blocked, [&](const config::BlockedProgram& b) { return b.AlertID == a.ID; });
  const bool isolated = st.Isolation && st.Isolation->AlertID == a.ID;
  auto add = [&](std::string_view w) { out.emplace_back(w); };
  // Tested before the host flag and the kind, so it overrides both. With just a block recorded,
  // resume is the one word added here; kill needs a frozen process. Trust is not offered in this
  // branch.
  if (a.Verdict.KeepRunning) {
    if (frozen) add(kAnswerKill);
    if (held) add(kAnswerResume);
  } else if (a.Verdict.Host || oneOf(a.Kind, {"miner", "password", "elevate"})) {
    // The comma joins both calls into one statement, so the if governs kill and resume together.
    if (held) add(kAnswerKill), add(kAnswerResume);
  } else if (oneOf(a.Kind, {"read", "clipper", "write", "delete", "defender"})) {
    // Without a path this branch adds nothing, not even for a frozen process. With one, trust is
    // offered whether or not anything is held.
    if (!a.Process->Image.empty()) {
      if (held) add(kAnswerKill), add(kAnswerResume);
      add(kAnswerTrust);
    }
  }
  // Outside the chain above on purpose: an alert of a kind not listed there, such as "tamper",
  // still offers release when the isolation was made for it.
  if (isolated) add(kAnswerRelease);
  return out;
}

// Goes by the program's path, so a block recorded under a different alert counts too.
bool CutOff(const Alert& a, const config::State& st) {
  return isOpen(a) && !a.Test && a.Process && !a.Process->Image.empty() && st.IsBlocked(a.Process->Image);
}

// A null state still counts the open alerts but leaves Answerable and CutOff at zero, since both
// need the state to decide.
Counts CountsOf(const std::vector<Alert>& list, const config::State* st) {
  Counts c;
  for (const auto& a : list) {
    if (!isOpen(a)) continue;
    ++c.Open;
    if (!st) continue;
    if (!Answers(a, *st).empty()) ++c.Answerable;
    if (CutOff(a, *st)) ++c.CutOff;
  }
  return c;
}

// Returns a copy of the first alert that is not noted. That is the newest one only if the list
// runs newest first, the order List gives.
std::optional<Alert> Latest(const std::vector<Alert>& list) {
  for (const auto& a : list)
    if (a.Status != kNoted) return a;
  return std::nullopt;
}

// Alerts counts file names, including files that don't decode, while Open and Latest cover just
// the alerts List could load within kSummaryWindow. A failed listing leaves the fields at their
// defaults instead of reporting an error.
Tally Summary(const config::State* st) {
  Tally t;
  if (auto ids = IDs()) t.Alerts = static_cast<int>(ids->size());
  auto list = List(kSummaryWindow);
  if (!list) return t;
  t.Open = CountsOf(*list, st);
  t.Latest = Latest(*list);
  return t;
}

// An autopsy's own steps replace the checklist once it has finished and has at least one; they are
// urgent only if its answer is "read". Until then a critical, non-test alert with a process gets
// the general checklist, marked urgent.
TodoList Todo(const Alert& a) {
  if (a.Autopsy && !a.Autopsy->Finished.IsZero() && !a.Autopsy->Steps.empty())
    return {a.Autopsy->Steps, a.Autopsy->Answer == "read"};
  if (a.Tier == config::kCritical && !a.Test && a.Process) return {Checklist(a), true};
  return {};
}

std::vector<std::string> Checklist(const Alert& a) {
  std::vector<std::string> out;
  if (a.Kind == "password") {
    out = {
        "If a window asking for your password is still on the screen, don't type in it: it's the stealer's. Kill "
        "the program (Yes in the alert, or `qvl kill` with the alert's number) and the window goes with it.",
        "If you typed your password into a window like that before QVL caught it: from another device, change your "
        "Mac's login password first, then your Apple Account and email passwords. Your keychain and your browsers' "
        "saved passwords may have been read: change those that matter, and log out everywhere.",
        "Crypto: if a wallet app is on this Mac, move funds to a NEW wallet created on a clean device.",
        "Think back to what you ran just before (a download, a disk image, a command you pasted into Terminal from "
        "a web page): that's where it came from. Delete it.",
        std::string(kClosing),
    };
  } else {
    out = {
        "Keep this Mac offline. Don't log in to anything from it until it's cleaned.",
        "From another device (your phone), change your passwords: email first (it resets everything else), then "
        "banking, then anything saved in this Mac's browsers.",
        "Log out everywhere: stolen browser cookies keep sessions alive after a password change. Use 'Sign out of "
        "all devices' for Google, Microsoft, Discord, Steam, Telegram (Settings > Devices > Terminate all), social "
        "media.",
        "Crypto: move funds to a NEW wallet created on a clean device. Treat every seed phrase this Mac has ever "
        "seen as burned.",
        "Turn on 2FA with an authenticator app (not SMS) for important accounts.",
        std::string(kClosing),
    };
  }
  // Code the program ran is looked up in preference to the program itself, because the host may be
  // an ordinary program. If there is no examined file or no digest for it, the program's own
  // digest is used, and with neither the line is left out. Digests are lower-cased for the link.
  if (a.Process) {
    const auto& h = a.Process->Hosted;
    if (h && h->File() && !h->SHA256.empty())
      out.push_back("Look the " + hostedNoun(*h) +
                    " it ran up on VirusTotal from another device: " + std::string(kVirusTotal) + ToLower(h->SHA256));
    else if (!a.Process->SHA256.empty())
      out.push_back("Look the file up on VirusTotal from another device: " + std::string(kVirusTotal) +
                    ToLower(a.Process->SHA256));
  }
  return out;
}

// Derives a step's key from its text alone: the first 6 bytes of the SHA-256 give 12 hex digits.
// Surrounding space doesn't matter, but any rewording of a step gives it a new key.
std::string StepKey(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(t.data(), t.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), 6));
}

// Reads what was done from the alert's own action record, where Answers looks at the current
// state.
std::vector<NextStep> NextSteps(const Alert& a) {
  std::vector<NextStep> out;
  if (a.Status == kResolved || !a.Process || a.Test || a.Kind != "read") return out;
  const std::string s = ShortID(a.ID);
  // A freeze or cut-off that a restart ended holds nothing any more.
  const bool ended = a.Did(config::kEnded);
  const bool held = !ended && (a.Did(config::kFreeze) || a.Did(config::kBlockProgram));
  if (a.Verdict.KeepRunning) {
    const std::string b = BrowserName(a.ExeName());
    const std::string n = joined(InjectorNames(a));
    // Both commands need a named program that hasn't been killed yet. After a successful kill the
    // branch below takes over, leaving just the cut-off to lift.
    if (!n.empty() && !a.Did(config::kKill)) {
      out.push_back({"qvl kill " + s, "end " + n + ", the program that put its code into " + b + " (" + b +
                                          " keeps running, still cut off)"});
      out.push_back({"qvl resume " + s,
                     "not sure: let " + n + " run again and give " + b + " its internet back (nothing gets trusted)"});
    } else if (!ended && a.Did(config::kBlockProgram)) {
      out.push_back({"qvl resume " + s, "give " + b + " its internet back (nothing gets trusted)"});
    }
  } else if (a.Verdict.Host) {
    if (held) {
      out.push_back({"qvl kill " + s, "end that browser and what started it"});
      out.push_back({"qvl resume " + s, "not sure: let them run again, without trusting them"});
    }
  } else {
    if (held) out.push_back({"qvl kill " + s, "it's malware: end it (it stays cut off)"});
    out.push_back({"qvl trust " + s, "it's yours: undo everything and stop alerting about it"});
    if (held) out.push_back({"qvl resume " + s, "not sure: let it run again, without trusting it"});
  }
  if (a.Did(config::kIsolate)) out.push_back({"qvl release", "reconnect the Mac when it's safe"});
  return out;
}

// Uses the first matching detail and keeps what lies between the prefix and the first "; ". For
// example "loader, stage2; 1 process(es) frozen" gives "loader" and "stage2". Without a "; " the
// whole rest is taken as names.
std::vector<std::string> InjectorNames(const Alert& a) {
  const auto details = injectorDetails(a);
  if (details.empty()) return {};
  std::string_view rest = details.front().substr(kInjectedPrefix.size());
  rest = rest.substr(0, rest.find("; "));
  return Split(rest, ", ");
}

// Goes through the details until one has a "started by: " part, since that part is optional.
// "other; started by: bash, Terminal; 2 process(es) frozen" gives "bash" and "Terminal".
std::vector<std::string> InjectorStarters(const Alert& a) {
  constexpr std::string_view kStarted = "started by: ";
  for (const auto d : injectorDetails(a))
    for (const auto& part : Split(d, "; "))
      if (part.starts_with(kStarted)) return Split(std::string_view(part).substr(kStarted.size()), ", ");
  return {};
}

std::vector<std::string> OtherAccess(const Alert& a) {
  constexpr std::string_view kUsual = " (usually normal: left alone)";
  // The browser's name is part of the prefix, so reasons about a different browser are skipped.
  const std::string prefix = "also has access to this " + BrowserName(a.ExeName()) + ": ";
  std::vector<std::string> out;
  for (const auto& r : a.Verdict.Reasons) {
    if (!r.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(r).substr(prefix.size());
    // Has to go before the cut at the comma: an entry with no comma would otherwise keep this
    // remark as part of its name.
    if (rest.ends_with(kUsual)) rest.remove_suffix(kUsual.size());
    out.emplace_back(rest.substr(0, rest.find(", ")));
  }
  return out;
}

}  // namespace qvl::alerts
