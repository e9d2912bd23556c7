// The service's side of the Discord startup-file watch: whose files are
// checked (the protected person and every decoy owner), reaching them only
// as their owner, the periodic check with its health line, the check after a
// catch, and the alerts for what either finds.
#include "autopsy/record.h"
#include "base/hooks.h"
#include "base/text.h"
#include "clientfix/clientfix.h"
#include "config/state.h"
#include "paths/paths.h"
#include "service/server.h"

namespace qvl::service {

namespace {

// Any other value, an empty one included, counts as injected code.
std::string hitAccess(const std::string& found) {
  if (found == "loader") return "inject-load";
  if (found == "unreadable") return "inject-hide";
  return "inject";
}

// One sentence per finding, and one decoy hit per finding.
std::pair<std::string, std::vector<alerts::BaitHit>> told(const std::vector<alerts::ClientFix>& findings) {
  // Lines and hits are filled in step, so the sentences in the text follow the order of the hits.
  std::vector<std::string> lines;
  std::vector<alerts::BaitHit> hits;
  for (const auto& f : findings) {
    lines.push_back(clientfix::Line(f));
    hits.push_back(alerts::BaitHit{.ID = "client-code",
                                   .Name = (f.Client.empty() ? std::string("Discord") : f.Client) +
                                           " (the file it starts from)",
                                   .Path = f.Path,
                                   .Access = hitAccess(f.Found),
                                   .Time = f.Time});
  }
  return {JoinStrings(lines, " "), std::move(hits)};
}

}  // namespace

// The protected person comes first, and is the only one returned when the state can't be loaded.
std::vector<config::UserInfo> clientPeople(const config::Config& cfg) {
  std::vector<config::UserInfo> out{cfg.User};
  // Home folders are told apart with their letter case: on this system two
  // that differ only in case are two folders.
  std::set<std::string> homes{paths::Lexical(cfg.User.Profile)};
  auto st = config::LoadState();
  if (!st) return out;
  for (const auto& [id, owner] : st->BaitOwners) {
    if (owner.Profile.empty()) continue;
    // insert reports false for a home already in the set. If the person and one owner both have
    // /Users/ann and another owner has /Users/cy, the result is the person and the /Users/cy
    // owner.
    if (!homes.insert(paths::Lexical(owner.Profile)).second) continue;
    out.push_back(owner);
  }
  return out;
}

std::vector<clientfix::Person> clientFiles(const config::Config& cfg) {
  std::vector<clientfix::Person> out;
  for (const auto& person : clientPeople(cfg)) {
    // The IO is made first because Find below lists folders through it; Files starts empty and is
    // filled from that result.
    clientfix::Person p{.Files = {}, .IO = clientfix::OwnerIO(person, paths::EvidenceDir())};
    // The person's folders are listed as the person too.
    p.Files = clientfix::Find(p.IO.GOOS, p.IO.List, person);
    out.push_back(std::move(p));
  }
  return out;
}

// Built on first use, with call_once so that threads arriving together get the same one. The
// periodic check and the check after a catch both go through this Watch.
clientfix::Watch& server::clientWatch() {
  std::call_once(clientOnce, [this] {
    clientW = std::make_shared<clientfix::Watch>(clientfix::Watch::Hooks{
        // Nothing of this system writes the file, so nothing is left alone
        // as just written.
        .Busy = nullptr,
        .Now = nullptr,
        .Logf = [this](std::string_view line) { log.Print(line); },
    });
  });
  return *clientW;
}

// Raises alerts for what the check found, then reports at most one health line through add. With
// no settings it does neither.
void server::clientHealth(const std::function<void(std::string_view item, bool ok, std::string_view text)>& add) {
  const auto cfg = settings();
  if (!cfg) return;
  const clientfix::Checkup c = clientWatch().Health(clientFiles(*cfg));
  // The alerts come before the test of add below, so a caller that passes no add still gets them
  // raised.
  if (!c.Fixed.empty()) clientAlert(c.Fixed, config::kCritical);
  if (!c.NewLoaders.empty()) clientAlert(c.NewLoaders, config::kWarn);
  if (!c.NewUnreadable.empty()) clientUnreadAlert(c.NewUnreadable);
  // Nothing checked means no line at all, rather than one saying all is well.
  if (c.Checked == 0 || !add) return;
  // The worst result decides the single line: with one injected file and one unknown loader, the
  // injected text is shown. Unreadable and loader states are read from the totals, not the New
  // lists, so the line can stay not ok on runs that raise no alert.
  if (c.Injected > 0) add("Discord", false, "a stealer had changed Discord to steal your login: see the alert");
  else if (c.Unreadable > 0) add("Discord", false, "QVL can't check the file Discord starts from: see the alert");
  else if (c.Loaders == 0)
    add("Discord", true, "nothing a stealer would put there in the file Discord starts from (checked every 5 minutes)");
  else add("Discord", false, "the file Discord starts from loads something QVL doesn't know: see the alert");
}

// Splits what the check after a catch finds: Catch is returned for the caller to put in its
// autopsy, with no alert from here, while Other gets a critical alert of its own.
std::vector<alerts::ClientFix> server::clientsAfterCatch(const config::Config& cfg, Time since,
                                                         const std::vector<uint32_t>& pids) {
  clientfix::CatchFindings found = clientWatch().AfterCatch(clientFiles(cfg), since, pids);
  if (!found.Other.empty()) clientAlert(found.Other, config::kCritical);
  // The move is written out because a member of a local variable would otherwise be copied on
  // return.
  return std::move(found.Catch);
}

// The tier picks the wording as well as the severity: kCritical tells of stolen logins and carries
// an autopsy, any other tier gets the unknown-loader text without one.
void server::clientAlert(const std::vector<alerts::ClientFix>& findings, const config::Tier& tier) {
  // Needed before front() below, which is undefined on an empty vector.
  if (findings.empty()) return;
  auto [text, hits] = told(findings);
  // Only the first finding names the client in the title; the others are told in the text.
  const std::string& client = findings.front().Client;
  if (tier == config::kCritical) {
    // No program was caught, so autopsy::Run isn't used. This one holds the first finding's time,
    // the present time and what Apply adds from the findings.
    autopsy::Autopsy a;
    a.Started = findings.front().Time;
    a.Finished = Now();
    clientfix::Apply(&a, findings);
    (void)eng.SystemAlertReport("read", tier, client + " was changed to steal your Discord login",
                                text + " Whatever changed it wasn't caught doing it (it ran before QVL, or while QVL "
                                       "wasn't watching): a stealer has been on this Mac.",
                                hits, autopsy::ToAlert(a));
    // Without this return the critical case would go on to raise the loader alert as well.
    return;
  }
  (void)eng.SystemAlertReport(
      "read", tier, client + " was changed to load something QVL doesn't know",
      text + " If you didn't just install a Discord mod, reinstall Discord and change your Discord password.", hits,
      std::nullopt);
}

// Same shape as the loader alert: a warning with one hit per finding and no autopsy, because the
// file's content couldn't be read.
void server::clientUnreadAlert(const std::vector<alerts::ClientFix>& findings) {
  if (findings.empty()) return;
  auto [text, hits] = told(findings);
  (void)eng.SystemAlertReport(
      "read", config::kWarn, "QVL can't check " + findings.front().Client + " for a stealer's code",
      text + " A stealer can do that to hide the code it wrote into Discord. Reinstall Discord (uninstall it, delete "
             "its folder, install it from https://" + std::string(clientfix::kDiscordSite) +
          ") and change your Discord password from another device.",
      hits, std::nullopt);
}

}  // namespace qvl::service
