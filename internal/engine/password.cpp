// The password-prompt trap's part of the decision: the decoy name of its
// accesses, its verdict and the title of its alerts.
#include "engine/internal.h"

namespace qvl::engine {

// Turns what is known of a password access into the texts and rating of an alert: a decoy name, a
// verdict with its reasons, and a title. The name is also a key: passwordTitle gets no record and
// tells the cases apart by comparing the alert's first decoy name with these exact strings, so a
// text changed here must change there too. A missing record is named as a window.
std::string PasswordTrapName(const detect::Password* record) {
  if (!record || record->What == "window") return "Your Mac's password (a window asking for it)";
  if (record->What == "check") return "Your Mac's password (checked)";
  return "Your keychain";
}

namespace detail {

classify::Verdict passwordVerdict(const detect::Password* record) {
  static const detect::Password none;
  // A null record is read as a default-made one, so the code below needs no null checks.
  const detect::Password& r = record ? *record : none;
  classify::Verdict v;
  // Sure cases come first: a sure record that is neither window nor check counts as the keychain,
  // while an unsure check falls through to the plain last branch.
  if (r.Sure && r.What == "window") {
    v.Reasons.push_back(
        "this window asking for your password is fake: don't type your password in it. macOS asks for your password "
        "in its own windows, never through osascript; a stealer made this one look like them");
  } else if (r.Sure && r.What == "check") {
    v.Reasons.push_back("it checked whether a password is your Mac's login password (" + shown(r.Did) +
                        "): stealers do that with what their fake window got, before they open your keychain with it. "
                        "If you typed your password into a window just before this, change it from another device");
  } else if (r.Sure) {
    v.Reasons.push_back("it went for your keychain, where your Mac keeps your passwords: it " + shown(r.Did));
  } else if (r.What == "window") {
    v.Reasons.push_back(
        "a window asking for your password was opened by a command, not by macOS (macOS asks in its own windows, "
        "never through osascript). Fine if you started it yourself. If it appeared after you opened a download or "
        "pasted something into Terminal, it's fake: don't type your password");
  } else {
    v.Reasons.push_back("it " + shown(r.Did));
  }
  if (!r.Window.empty())
    v.Reasons.push_back("the same program showed a window asking for your password just before (" + shown(r.Window) +
                        "): this is what it does with what you type");
  v.Reasons.insert(v.Reasons.end(), r.Reasons.begin(), r.Reasons.end());
  if (r.Sure && r.What == "window")
    v.Reasons.push_back(
        "the window stays on the screen while its program is frozen, but nothing you type reaches it; killing the "
        "program closes it");
  // Sure alone sets the tier, and the title follows it: a sure check gets the "stealer caught"
  // title, an unsure one "used your password".
  v.Tier = r.Sure ? config::kCritical : config::kWarn;
  // A named agent sets NoStop even when the tier is critical.
  if (!r.Agent.empty()) {
    v.Agent = r.Agent;
    v.NoStop = true;
  }
  return v;
}

std::string passwordTitle(const alerts::Alert& alert, const classify::Verdict& v) {
  // Without decoys the name is empty and matches neither text, so the last title of each tier
  // applies.
  const std::string name = alert.Baits.empty() ? std::string() : alert.Baits.front().Name;
  const bool check = name == "Your Mac's password (checked)";
  const bool window = name == "Your Mac's password (a window asking for it)";
  if (v.Tier == config::kCritical) {
    // Must precede the plain window test, which would match frozen windows too.
    if (window && alert.Did(config::kFreeze)) return "Fake password window frozen: don't type your password in it";
    if (window) return "Fake password window: don't type your password in it";
    if (check) return "Password stealer caught checking your Mac's password";
    return "Stealer caught going for your keychain";
  }
  if (window) return "A command opened a window asking for your password";
  return shown(alert.ExeName()) + " used your password";
}

}  // namespace detail
}  // namespace qvl::engine
