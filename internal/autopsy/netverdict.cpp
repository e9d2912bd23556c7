// Whether anything left the Mac, from the network record's account of what
// the caught program and the programs it started sent.
#include <algorithm>

#include <fmt/format.h>

#include "autopsy/report.h"
#include "base/text.h"

namespace qvl::autopsy {

namespace {

// To is left empty when the remote address isn't valid, which hostOf and sendLine rely on to
// choose other words. BytesAfter is filled just for sends past the moment.
NetSend fromSend(const netrec::Send& s, bool after) {
  NetSend n{.PID = s.PID, .Image = s.Image, .Via = s.Via, .To = s.Remote.IP.Valid() ? s.Remote.String() : "",
            .Name = s.Name, .LAN = s.LAN, .UDP = s.UDP, .First = s.First, .Last = s.Last, .Bytes = s.Bytes,
            .Conns = s.Conns, .After = after};
  if (after) n.BytesAfter = s.Bytes;
  return n;
}

}  // namespace

// Gives one of three verdicts. Any send after the moment means "sent"; otherwise each doubt adds a
// reason to Why, and "nothing" is reached just when there is no reason at all.
netVerdict netCheck(const findings& f, const std::vector<StoreRead>& reads, bool complete) {
  netVerdict v;
  // 1: the moment that matters
  Time earliest;
  // Starts false when there are no reads, so an empty list can't move the moment forward.
  bool allRecorder = !reads.empty();
  for (const StoreRead& r : reads) {
    if (!r.How.starts_with("the flight recorder")) allRecorder = false;
    if (!r.At.IsZero() && (earliest.IsZero() || r.At.Before(earliest))) earliest = r.At;
  }
  // The later moment of the first read is used just when every read came from the recorder, the
  // list is complete and a time is known. Otherwise an earlier read could be missed, so the count
  // begins at the program's start.
  if (allRecorder && complete && !earliest.IsZero()) {
    v.Since = earliest;
    v.FromRead = true;
  } else {
    v.Since = f.start;
  }
  // 2: the sends, split at that moment
  bool mixed = false;
  // Sends from a process that was already running normally go into All but not into After: they
  // can't be pinned on the caught program, so they lead to "cannot-tell" and not to "sent".
  auto afterPart = [&](NetSend n, uint32_t pid) {
    v.All.push_back(n);
    if (f.running.contains(pid)) {
      mixed = true;
    } else {
      v.After.push_back(std::move(n));
    }
  };
  for (const netrec::Send& s : f.net.Sends) {
    // With no known moment nothing can be called earlier, so every send counts as after it.
    if (v.Since.IsZero()) {
      afterPart(fromSend(s, true), s.PID);
      continue;
    }
    const netrec::Parts p = s.Split(v.Since);
    if (p.hasBefore) {
      NetSend b = fromSend(p.before, false);
      v.All.push_back(b);
      v.Before.push_back(std::move(b));
    }
    if (p.hasAfter) {
      NetSend a = fromSend(p.after, true);
      // A connection that straddles the moment keeps its real start in Since, and First moves up.
      // One opened at 10:00 with the moment at 10:05 gets Since 10:00 and First 10:05, and
      // sendLine then says it "went on sending".
      if (a.First.Before(v.Since)) {
        a.Since = a.First;
        a.First = v.Since;
      }
      afterPart(std::move(a), s.PID);
    }
  }
  // 3
  if (!v.After.empty()) {
    v.Sent = "sent";
    return v;
  }
  // The order of these checks matters: netWords puts just the first reason into the summary.
  if (!f.netOK) {
    v.Why.push_back("QVL's network record, which notes what programs send, wasn't running: " +
                    (f.netWhy.empty() ? std::string("it's switched off") : f.netWhy) + ".");
  } else if (v.Since.IsZero()) {
    v.Why.push_back("QVL doesn't know when it started (" +
                    (f.startWhy.empty() ? std::string("it had exited") : f.startWhy) +
                    "), so it can't tell how far back to look.");
  }
  if (!f.frozen) v.Why.push_back("It wasn't frozen, so it could still send things after QVL looked.");
  if (mixed)
    v.Why.push_back("Part of it ran inside a program that had been running normally (your browser), which was sending "
                    "as usual: QVL can't tell what it sent from what that program sent.");
  if (!f.hostName.empty())
    v.Why.push_back("Its code ran inside " + f.hostName +
                    ", which was sending as usual until QVL cut its internet: QVL can't tell what that code sent "
                    "through it.");
  if (f.netOK && !v.Since.IsZero()) {
    // A record that began after the moment leaves a gap at its start, so its silence proves
    // nothing for that stretch.
    if (f.net.Began.IsZero() || f.net.Began.After(v.Since))
      v.Why.push_back("QVL's network record was only running from " +
                      (f.net.Began.IsZero() ? std::string("a moment it didn't note") : clock(f.net.Began)) +
                      " on, after " + (v.FromRead ? "it opened your data" : "it started") + ".");
    int shown = 0, more = 0;
    for (const netrec::Lapse& l : f.net.Lapses) {
      // A lapse that ended before the moment can't hide a send that matters. Of the rest three are
      // spelled out: five lapses give three lines and "2 more".
      if (l.To.Before(v.Since)) continue;
      if (shown < 3) {
        v.Why.push_back(fmt::format("Sends may have been missed around {}: {}.", clock(l.To), l.Why));
        ++shown;
      } else {
        ++more;
      }
    }
    if (more > 0) v.Why.push_back(fmt::format("… and {} more moments like that.", more));
    if (!f.net.Forgot.IsZero() && f.net.Forgot.After(v.Since))
      v.Why.push_back("QVL's network record of what happened before " + clock(f.net.Forgot) +
                      " is gone (it keeps a few hours), and it was already running then.");
    if (f.net.Behind)
      v.Why.push_back("QVL couldn't make sure its network record had caught up with the last moments before the "
                      "freeze.");
  }
  v.Sent = v.Why.empty() ? "nothing" : "cannot-tell";
  return v;
}

// Prefers the recorded name, then the address without its port and brackets, so "[h]:443" becomes
// "h". An address with no colon, or with its last one in front, is returned whole.
std::string hostOf(const NetSend& s) {
  if (!s.Name.empty()) return visibleText(s.Name);
  if (s.To.empty()) return "other addresses";
  const size_t c = s.To.rfind(':');
  if (c == std::string::npos || c == 0) return s.To;
  std::string_view h = std::string_view(s.To).substr(0, c);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

// Lists distinct hosts in order of first appearance. Up to three are all named; five become three
// names "and 2 more".
std::string hosts(const std::vector<NetSend>& sends) {
  std::vector<std::string> names;
  for (const NetSend& s : sends) {
    std::string h = hostOf(s);
    if (std::find(names.begin(), names.end(), h) == names.end()) names.push_back(std::move(h));
  }
  if (names.size() <= 3) return joinNames(names);
  return fmt::format("{}, {}, {} and {} more", names[0], names[1], names[2], names.size() - 3);
}

std::string amount(int64_t n) { return n < 1024 ? fmt::format("{} bytes", n) : size(n); }

// Puts one send into words. after chooses which byte count is used, and a count of 0 or less turns
// "sent about" into "connected to", so no amount is claimed.
std::string sendLine(bool after, const NetSend& s) {
  std::string who = "it";
  if (!s.Via.empty())
    who = "a program it started (" + (s.Image.empty() ? fmt::format("pid {}", s.PID) : visible(s.Image)) + ")";
  std::string where;
  if (!s.Name.empty() && !s.To.empty()) {
    where = visibleText(s.Name) + " (" + s.To + ")";
  } else if (!s.To.empty()) {
    where = s.To;
  } else {
    where = hostOf(s);
  }
  if (s.LAN) where += " on your local network";
  const int64_t bytes = after ? s.BytesAfter : s.Bytes;
  // Since is set just for connections that straddle the moment. The amount is worded as the
  // connection's total, because it isn't known to have gone out after the moment alone.
  if (after && !s.Since.IsZero()) {
    std::string out = fmt::format("{} went on sending to {} past that moment", who, where);
    if (bytes <= 0) return out + " (connected since " + clock(s.Since) + ")";
    return out + fmt::format(" (about {} on that connection in all, since {})", amount(bytes), clock(s.Since));
  }
  std::string out = bytes <= 0 ? who + " connected to " + where
                               : fmt::format("{} sent about {} to {}", who, amount(bytes), where);
  return out + " at " + clock(s.First);
}

// Fills the record's verdict fields and adds the matching sentences to the summary.
void netWords(Autopsy& a, const netVerdict& v, bool frozen, bool blocked, std::string_view alertID) {
  a.Sent = v.Sent;
  a.SentWhy = v.Why;
  a.Sends = v.All;
  // All holds sends in the order they were split, so they are sorted by time here; stable sorting
  // keeps ties in that order.
  std::stable_sort(a.Sends.begin(), a.Sends.end(), [](const NetSend& x, const NetSend& y) { return x.First.Before(y.First); });
  // Without FromRead the dividing moment is the program's start, and a claim about what came
  // before it opened any data would have no basis.
  if (!v.Before.empty() && v.FromRead) {
    std::vector<std::string> parts;
    for (const NetSend& s : v.Before) parts.push_back(sendLine(false, s));
    a.Summary.push_back("Before it opened anything of yours, " + JoinStrings(parts, "; ") +
                        ". That was before it had your data.");
  }
  if (v.Sent == "sent") {
    std::vector<std::string> parts;
    // Four sends are spelled out and the rest counted, so six give four phrases and "and 2 more".
    for (size_t i = 0; i < v.After.size() && i < 4; ++i) parts.push_back(sendLine(true, v.After[i]));
    if (v.After.size() > 4) parts.push_back(fmt::format("and {} more", v.After.size() - 4));
    a.Summary.push_back(std::string(v.FromRead ? "After it opened your data, " : "While it ran, ") +
                        JoinStrings(parts, "; ") + ".");
    if (std::any_of(v.After.begin(), v.After.end(), [](const NetSend& s) { return s.LAN; }))
      a.Summary.push_back("An address on your local network still counts: it left this Mac, and a router or a proxy "
                          "there passes things on to the internet.");
  } else if (v.Sent == "nothing") {
    a.Summary.push_back(std::string("From the moment ") + (v.FromRead ? "it opened your data" : "it started") +
                        " until it was frozen, neither it nor anything it started sent anything over the network: "
                        "QVL's network record was running the whole time and missed nothing.");
    std::string lead;
    // Each promise needs its own fact: being cut off is claimed just when the program is both
    // frozen and blocked.
    if (frozen && blocked) {
      lead = "It's frozen and cut off from the network now, so nothing more can leave. ";
    } else if (frozen) {
      lead = "It's frozen now, so it can't send anything more. ";
    }
    a.Summary.push_back(lead + "End it (qvl kill " + std::string(alertID) +
                        ") and delete anything it left behind; there's nothing else to do.");
    a.Summary.push_back("(QVL sees what this program and the programs it started send; not data it may have handed to "
                        "another program.)");
  } else if (v.Sent == "cannot-tell" && !v.Why.empty()) {
    // The summary carries the first reason; the full list is in SentWhy.
    a.Summary.push_back("QVL can't tell whether anything left this Mac: " + lower(v.Why[0]));
  }
}

// Reports the same sends without tying them to opened data or giving a verdict in words. With no
// sends it adds no sentence.
void netNeutral(Autopsy& a, const netVerdict& v) {
  a.Sent = v.Sent;
  a.SentWhy = v.Why;
  a.Sends = v.All;
  if (v.All.empty()) return;
  std::vector<std::string> parts;
  for (size_t i = 0; i < v.All.size() && i < 4; ++i) parts.push_back(sendLine(false, v.All[i]));
  if (v.All.size() > 4) parts.push_back(fmt::format("and {} more", v.All.size() - 4));
  a.Summary.push_back("While it ran, " + JoinStrings(parts, "; ") + ".");
}

NetVerdict netCheckOf(const std::vector<StoreRead>& reads, bool clean, const findings& f) {
  // Both closures share this one verdict, and the few values they need from f are copied, so they
  // can run after f is gone.
  auto v = std::make_shared<netVerdict>(netCheck(f, reads, clean));
  NetVerdict out{.Verdict = v->Sent, .Hosts = hosts(v->After)};
  out.Words = [v, frozen = f.frozen, blocked = f.blocked, id = f.alertID](Autopsy& a) {
    netWords(a, *v, frozen, blocked, id);
  };
  out.Neutral = [v](Autopsy& a) { netNeutral(a, *v); };
  return out;
}

}  // namespace qvl::autopsy
