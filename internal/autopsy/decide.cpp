#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "autopsy/run.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::autopsy {

namespace {

std::string capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool hasStore(const std::vector<qvl::baits::Store>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const qvl::baits::Store& s) { return s.ID == id; });
}

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

std::string baseName(std::string_view path) {
  const size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string fileList(const std::vector<StoreRead>& reads) {
  std::vector<std::string> names;
  for (const StoreRead& r : reads) addOnce(names, baseName(r.Path));
  return JoinStrings(names, ", ");
}

Time earliestSince(const std::vector<recorder::Coverage>& cov) {
  Time best;
  for (const auto& c : cov) {
    if (!c.Watched || c.Since.IsZero()) continue;
    if (best.IsZero() || c.Since.Before(best)) best = c.Since;
  }
  return best;
}

std::string dur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
  const double s = duration<double>(d).count();
  if (d < seconds(60)) return fmt::format("{:.1f} s", s);
  if (d < hours(1)) return fmt::format("{} min", duration_cast<minutes>(d).count());
  return fmt::format("{:.1f} h", s / 3600);
}

std::string relBait(Time t, Time baitAt) {
  if (t.IsZero() || baitAt.IsZero()) return "";
  const auto d = baitAt.Sub(t);
  if (d.count() >= 0) return dur(d) + " before it opened the bait";
  return dur(-d) + " after it opened the bait";
}

std::string clock(Time t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

std::string day(Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = t.Local().Fields();
  std::string out;
  if (Now().Sub(t) > std::chrono::hours(20)) out = fmt::format("{} {} ", kMonths[(c.month + 11) % 12], c.day);
  return out + fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

std::string joinNames(const std::vector<std::string>& n) {
  if (n.empty()) return "nothing";
  if (n.size() == 1) return n[0];
  if (n.size() <= 6) {
    std::vector<std::string> head(n.begin(), n.end() - 1);
    return JoinStrings(head, ", ") + " and " + n.back();
  }
  std::vector<std::string> head(n.begin(), n.begin() + 5);
  return JoinStrings(head, ", ") + fmt::format(" and {} more places your secrets are kept", n.size() - 5);
}

std::string lower(std::string_view s) {
  std::string out(s);
  if (out.empty()) return out;
  if (out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z') return out;
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::vector<std::string> advice(std::string_view id, std::string_view kind, std::string_view name) {
  std::string text;
  if (id == "aws" || id == "aws-keys") {
    text = ": deactivate them in the AWS console and make new ones.";
  } else if (id == "ssh") {
    text = ": remove them from every server and from GitHub, GitLab and the like, and make new ones.";
  } else if (id == "discord") {
    text = ": change your Discord password (that ends the stolen login) and check for messages sent in your name.";
  } else if (id == "keyring") {
    text = ": change your login password, then the passwords saved in it, email first.";
  } else if (id == "keychain") {
    text = ": change your Mac login password, then the passwords saved in the keychain, email first.";
  } else if (id == "telegram") {
    text = ": on your phone, open Telegram > Settings > Devices and terminate all other sessions.";
  } else if (id == "filezilla") {
    text = ": change the passwords of the servers saved in it.";
  } else if (id == "git-credentials") {
    text = ": revoke the tokens saved in it (GitHub > Settings > Developer settings, and the like).";
  } else if (kind == "wallet") {
    text = ": move the funds to a new wallet made on a clean device, now. Treat its recovery phrase as known to the thief.";
  } else if (kind == "browser") {
    text = ": from another device, sign out of every site you're logged in to in it (\"sign out of all devices\"), then "
           "change the passwords saved in it, email first. Stolen cookies stay valid until you sign out.";
  } else if (kind == "session") {
    text = ": sign out of all devices in it and change its password.";
  } else {
    text = ": change the passwords saved in it.";
  }
  return {capital(std::string(name)) + text};
}

void decide(Autopsy& a, const findings& f, const RunOptions& o) {
  a.ProcessStart = f.start;
  a.BaitAt = f.baitAt;

  // Reads, and the copies that lead without proving.
  std::vector<StoreRead> reads;
  for (const recorder::Read& r : f.rec.Reads) {
    reads.push_back(StoreRead{.Store = r.Store, .Name = r.StoreName, .Kind = r.Kind, .Path = r.Path, .At = r.First,
                              .Count = static_cast<int>(r.Count), .PID = r.PID, .Image = r.Image,
                              .How = r.Via.empty() ? "the flight recorder saw it open it"
                                                   : "the flight recorder saw a program it started open it (" +
                                                         r.Via + ")"});
  }
  reads.insert(reads.end(), f.openReads.begin(), f.openReads.end());
  std::vector<std::string> leads;
  for (const stagedFact& c : f.copies) {
    if (c.held) {
      reads.push_back(StoreRead{.Store = c.store, .Name = c.name, .Kind = c.kind, .Path = c.path, .At = c.at,
                                .How = "a copy of it, byte for byte, is in " + c.what + " it has open"});
    } else {
      leads.push_back(fmt::format("A byte-for-byte copy of {}'s file appeared in {} at {}, while it was running. QVL "
                                  "can't prove it made it, but nothing else normally copies that file there.",
                                  c.name, c.path, clock(c.at)));
    }
  }
  leads.insert(leads.end(), f.archiveLeads.begin(), f.archiveLeads.end());
  std::stable_sort(reads.begin(), reads.end(), [](const StoreRead& x, const StoreRead& y) { return x.At.Before(y.At); });
  a.Reads = reads;
  a.Leads = leads;

  // Coverage.
  std::vector<std::string> watched, unwatched;
  bool considered = false;
  for (const recorder::Coverage& c : f.rec.Stores) {
    a.Watched.push_back(StoreWatch{.Store = c.Store, .Name = c.Name, .Kind = c.Kind, .Watched = c.Watched,
                                   .Absent = c.Absent, .Since = c.Since, .Why = c.Why});
    if ((c.Absent && !c.Watched) || (c.Watched && c.Files == 0)) continue;
    considered = true;
    if (c.Watched) {
      addOnce(watched, c.Name);
    } else {
      unwatched.push_back(c.Name + ": " + c.Why);
    }
  }

  // What makes the answer unsure.
  std::vector<std::string> unsure;
  for (const qvl::baits::Store& s : f.hostStores) {
    std::string name = s.Name;
    if (name.starts_with("your ")) name = name.substr(5);
    unsure.push_back("This is the genuine " + name +
                     " and it had been running normally: it opens its own passwords and cookies all the time, so QVL "
                     "can't tell which of those opens were for the code that opened the fake profile. Treat what's "
                     "saved in that " +
                     name + " as taken.");
  }
  if (!f.recOK)
    unsure.push_back("The flight recorder, which notes who opens your real passwords, cookies and keys, wasn't "
                     "running: " +
                     (f.recWhy.empty() ? std::string("it's switched off") : f.recWhy) + ".");
  if (f.start.IsZero())
    unsure.push_back("QVL doesn't know when the program started (" +
                     (f.startWhy.empty() ? std::string("it had exited") : f.startWhy) +
                     "), so it can't tell how far back to look.");
  if (f.recOK) {
    if (!f.rec.Forgot.IsZero())
      unsure.push_back("QVL's record of opens from before " + clock(f.rec.Forgot) +
                       " is gone (it keeps a day's worth), and the program was already running then.");
    for (const auto& l : f.rec.Lapses)
      unsure.push_back(fmt::format("Opens may have been missed around {}: {}.", clock(l.From), l.Why));
    for (const auto& d : f.rec.Doubts)
      unsure.push_back(fmt::format("{} was opened at {} by a program QVL can't pin on it for certain: {}.",
                                   capital(d.StoreName), clock(d.At), d.Why));
    for (const auto& u : unwatched) unsure.push_back(capital(u) + ".");
  }
  a.Unsure = unsure;

  // Groups by store, in the order of their first read.
  std::vector<std::vector<StoreRead>> groups;
  for (const StoreRead& r : reads) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g[0].Store == r.Store; });
    if (g == groups.end()) {
      groups.push_back({r});
    } else {
      g->push_back(r);
    }
  }

  NetVerdict nv;
  if (o.NetCheck) nv = o.NetCheck(reads, unsure.empty() && leads.empty(), f);
  const bool nothing = nv.Verdict == "nothing";

  if (!reads.empty()) {
    a.Answer = "read";
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g[0].Name);
    const std::string n = joinNames(names);
    if (nv.Verdict == "sent") {
      a.Headline = "It opened " + n + " and then connected to " + nv.Hosts + ", so assume it was sent. Act on it now.";
    } else if (nothing) {
      a.Headline = "It opened " + n +
                   ", but it was frozen before it sent anything: nothing left this Mac. End it; you don't need to "
                   "change anything.";
    } else {
      a.Headline = "It opened " + n + ". Act on it now.";
    }
    for (const auto& g : groups) {
      const StoreRead& r = g[0];
      std::string line = fmt::format("{}: {} at {}", capital(r.Name), fileList(g), clock(r.At));
      if (std::string rel = relBait(r.At, f.baitAt); !rel.empty()) line += ", " + rel;
      a.Summary.push_back(line + " (" + r.How + ").");
      if (!nothing) {
        auto s = advice(r.Store, r.Kind, r.Name);
        a.Steps.insert(a.Steps.end(), s.begin(), s.end());
      }
    }
    if (!unsure.empty()) a.Summary.push_back("It may have taken more than this: " + lower(unsure[0]));
    if (!nothing) {
      for (const auto& s : f.hostStores) {
        if (std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g[0].Store == s.ID; })) continue;
        auto st = advice(s.ID, s.Kind, s.Name);
        a.Steps.insert(a.Steps.end(), st.begin(), st.end());
      }
    }
  } else if (unsure.empty() && leads.empty()) {
    a.Answer = "no-sign";
    if (considered) {
      const Time since = earliestSince(f.rec.Stores);
      a.Headline = "No sign it read anything real. QVL was watching " + joinNames(watched) +
                   (since.IsZero() ? std::string() : " (since " + day(since) + ")") +
                   " the whole time it ran, and saw it open none of them.";
      a.Summary.push_back(
          "That's what QVL saw, not proof: QVL sees a file being opened through Apple's eslogger. A program that has "
          "your browser or another app hand it the data (through a debugging port, an AppleScript, or code injected "
          "into it) shows up as that app opening the file, not as itself, and connections it had already closed "
          "aren't known.");
    } else {
      a.Headline = "No sign it read anything real: QVL found none of the usual places your passwords, cookies, "
                   "wallets and keys are kept on this Mac, so there was nothing of that kind to take.";
      a.Summary.push_back("QVL only knows the places listed in its catalog; data kept anywhere else wasn't watched.");
    }
    if (nv.Neutral) nv.Neutral(a);
    return;
  } else {
    a.Answer = "cannot-tell";
    const std::string first = leads.empty() ? unsure[0] : leads[0];
    if (nv.Verdict == "sent") {
      a.Headline = "QVL can't tell whether it read anything real, and it connected to " + nv.Hosts + " while it ran. " +
                   first;
    } else if (nothing) {
      a.Headline = "QVL can't tell whether it read anything real, but nothing it ran sent anything over the network "
                   "before it was frozen: nothing left this Mac. You don't need to change anything.";
      a.Summary.push_back("Why QVL can't tell what it read: " + lower(first));
    } else {
      a.Headline = "QVL can't tell whether it read anything real. " + first;
    }
    if (!watched.empty() && f.recOK) a.Summary.push_back("It saw no open of " + joinNames(watched) + " by it while it ran.");
    if (!nothing) {
      a.Summary.push_back("To be safe, treat what QVL couldn't see as taken:");
      for (const auto& s : f.hostStores) {
        auto st = advice(s.ID, s.Kind, s.Name);
        a.Steps.insert(a.Steps.end(), st.begin(), st.end());
      }
      const bool wide = !f.recOK || f.start.IsZero() || !f.rec.Lapses.empty() || !f.rec.Forgot.IsZero();
      std::set<std::string> doubted;
      for (const auto& d : f.rec.Doubts) doubted.insert(d.Store);
      for (const auto& c : f.copies) doubted.insert(c.store);
      for (const recorder::Coverage& c : f.rec.Stores) {
        if (hasStore(f.hostStores, c.Store)) continue;
        const bool doubt = doubted.contains(c.Store);
        if (c.Absent && !c.Watched && !doubt) continue;
        if (!wide && c.Watched && !doubt) continue;
        auto st = advice(c.Store, c.Kind, c.Name);
        a.Steps.insert(a.Steps.end(), st.begin(), st.end());
      }
    }
  }
  if (nv.Words) nv.Words(a);
}

}  // namespace qvl::autopsy
