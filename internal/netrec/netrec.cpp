/*
 * Answers what a set of processes sent over the network during a window of time. A query gathers
 * the process records that match the queried members, follows parent IDs to what they started, and
 * keeps the bursts that touch the window, each under the host name looked up around its start.
 * That runs under the record's lock, but the answers own copies of their bursts and names, so they
 * can be split at a moment later without it. The address functions give the keys that tie traffic
 * to names.
 */
#include "netrec/netrec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "base/hooks.h"
#include "platform/platform.h"

namespace qvl::netrec {

using namespace std::chrono_literals;

// ---- Addresses -----------------------------------------------------------------

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.bits_ = 32;
  // The twelve bytes behind the address stay zero. The defaulted comparison covers all sixteen, so
  // equal IPv4 addresses depend on that.
  std::copy(b.begin(), b.end(), a.b_.begin());
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b) {
  Addr a;
  a.bits_ = 128;
  a.b_ = b;
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, hence the copy. Text over 64 characters is refused
  // because its cut copy is shorter.
  std::string s(text.substr(0, 64));
  if (s.size() != text.size()) return std::nullopt;
  if (s.find(':') != std::string::npos) {
    if (auto zone = s.find('%'); zone != std::string::npos) s.resize(zone);
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
    return V6(b);
  }
  std::array<uint8_t, 4> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
  return V4(b);
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bits_ == 32) inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (bits_ == 128) inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

Addr Addr::unmapped() const {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bits_ == 128 && std::equal(kMapped.begin(), kMapped.end(), b_.begin()))
    return V4({b_[12], b_[13], b_[14], b_[15]});
  return *this;
}

bool Addr::IsPrivate() const {
  const Addr a = unmapped();
  const auto& b = a.b_;
  // The mask takes second bytes 16 to 31: 172.31 gives 31 & 0xf0 = 16 and matches, 172.32 gives 32
  // and does not.
  if (a.bits_ == 32) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  return a.bits_ == 128 && (b[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr a = unmapped();
  const auto& b = a.b_;
  if (a.bits_ == 32) return b[0] == 169 && b[1] == 254;
  return a.bits_ == 128 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::string AddrPort::String() const {
  if (!IP.Valid()) return "";
  if (IP.Is4()) return fmt::format("{}:{}", IP.String(), Port);
  return fmt::format("[{}]:{}", IP.String(), Port);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // Five digits reach at most 99999, so n cannot overflow before the range check below.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (n > 65535) return std::nullopt;
  auto ip = Addr::Parse(host);
  if (!ip) return std::nullopt;
  return AddrPort{*ip, static_cast<uint16_t>(n)};
}

// ---- A send and its parts ----------------------------------------------------------

std::string Send::NameSince(Time t) const {
  std::vector<std::string_view> seen;
  for (size_t i = 0; i < bursts_.size(); ++i) {
    if (bursts_[i].to.Before(t)) continue;
    const std::string_view name = i < burstNames_.size() ? std::string_view(burstNames_[i]) : "";
    // Compared with the latest kept name alone: a, b, a gives three entries, while a, unnamed, a
    // gives one.
    if (name.empty() || (!seen.empty() && seen.back() == name)) continue;
    seen.push_back(name);
  }
  if (seen.empty()) return wideName_;
  if (seen.size() > 2) {
    seen.resize(2);
    seen.push_back("…");
  }
  std::string out;
  for (auto s : seen) {
    if (!out.empty()) out += " / ";
    out += s;
  }
  return out;
}

void Send::tally() {
  Bytes = 0;
  First = Last = Time();
  for (size_t i = 0; i < bursts_.size(); ++i) {
    const burst& b = bursts_[i];
    Bytes += b.bytes;
    // The first burst seeds both ends, so the zero Time set above takes no part in the
    // comparisons.
    if (i == 0 || b.from.Before(First)) First = b.from;
    if (i == 0 || b.to.After(Last)) Last = b.to;
  }
}

Parts Send::Split(Time t) const {
  // One part: the bursts on one side of t; the whole counts only with them all.
  auto build = [&](bool early, Send& out) {
    out = *this;
    out.bursts_.clear();
    out.burstNames_.clear();
    for (size_t i = 0; i < bursts_.size(); ++i) {
      // Skips each burst on exactly one of the two calls. With t at 22 s, a burst from 20 s to 25
      // s is left out of the early part and kept for the later one.
      if (bursts_[i].to.Before(t) != early) continue;
      out.bursts_.push_back(bursts_[i]);
      out.burstNames_.push_back(i < burstNames_.size() ? burstNames_[i] : std::string());
    }
    if (out.bursts_.empty()) {
      out = Send{};
      return false;
    }
    out.tally();
    out.Name = out.NameSince(Time());
    // The counts belong to the destination as a whole and cannot be shared out among bursts.
    if (out.bursts_.size() != bursts_.size()) out.Sends = out.Conns = 0;
    return true;
  };
  Parts parts;
  parts.hasBefore = build(true, parts.before);
  parts.hasAfter = build(false, parts.after);
  return parts;
}

// ---- The record ---------------------------------------------------------------------

std::unique_ptr<Record> New() { return std::make_unique<Record>(); }

void Record::Stopped(Time t, std::string_view why) {
  auto c = c_.lock();
  // A record that is not running has no stretch to end, so a repeated stop replaces the reason and
  // adds no lapse.
  if (!c->began.IsZero()) {
    c->lapses.push_back(Lapse{t, t, std::string(why)});
    c->began = Time();
    c->catchUp = nullptr;
  }
  c->why = why;
}

netrec::Status Record::Status() const {
  auto c = c_.lock();
  // The type needs its namespace because the method's name hides it here. Procs comes from a
  // counter that must be kept in step with the map.
  netrec::Status st{!c->began.IsZero(), c->began, c->why, c->nprocs, 0};
  for (const auto& [pid, list] : c->procs)
    for (const proc& p : list)
      if (!p.dests.empty() || p.other.any()) ++st.Sending;
  return st;
}

namespace {

constexpr auto kSameStart = 1s;  // two starts closer than this name one process

bool sameStart(Time a, Time b) {
  auto d = a.Sub(b);
  return d < kSameStart && d > -kSameStart;
}

// Why a process record is among the queried ones, and the start it goes by.
struct joined {
  std::string via;
  Time start;
};

// A PID alone is not enough, since the system hands PIDs out again. Two known starts must agree; a
// record without one must have been active at or after the member's start; a member without one
// needs a record that was alive at some point in the window. With neither start known nothing
// matches.
std::optional<joined> direct(const proc& p, const Query& q) {
  for (const Member& m : q.Members) {
    if (m.PID != p.pid) continue;
    const bool ps = !p.start.IsZero(), ms = !m.Start.IsZero();
    if (ps && ms && sameStart(p.start, m.Start)) return joined{"", p.start};
    if (!ps && ms && !p.last.Before(m.Start)) return joined{"", m.Start};
    if (ps && !ms && (p.exit.IsZero() || !p.exit.Before(q.From)) && !p.start.After(q.To)) return joined{"", p.start};
  }
  return std::nullopt;
}

// The newest record of the child's parent ID that had started by 1 s after the
// child and had not exited more than 2 s before it.
const proc* parentOf(const proc& child, const std::map<uint32_t, std::vector<proc>>& procs) {
  auto it = procs.find(child.ppid);
  if (it == procs.end()) return nullptr;
  // Walks from the newest. For a child started at 10 s, a record started by 11 s and not gone
  // before 8 s is taken.
  for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) {
    if (p->start.After(child.start.Add(1s))) continue;
    if (!p->exit.IsZero() && p->exit.Before(child.start.Add(-2s))) continue;
    // A process that names itself as parent gets none.
    return &*p == &child ? nullptr : &*p;
  }
  return nullptr;
}

// The name of the process's latest look-up of the address made no later than
// 100 ms after t; the first look-up when all are later.
std::string nameAt(const proc& p, const Addr& a, Time t) {
  auto it = p.names.find(a);
  if (it == p.names.end() || it->second.empty()) return "";
  const std::vector<lookup>& ls = it->second;
  const Time limit = t.Add(100ms);
  const lookup* best = nullptr;
  for (const lookup& l : ls)
    if (!l.at.After(limit) && (!best || !l.at.Before(best->at))) best = &l;
  return best ? best->name : ls.front().name;
}

}  // namespace

namespace {

// A process record of the queried set and why it belongs.
struct Joined {
  const proc* p;
  joined how;
};

// The queried processes and those they started, in the order they joined:
// passes over the record until none joins.
std::vector<Joined> joinedProcs(const contents& c, const Query& q) {
  std::map<const proc*, joined> set;
  std::vector<Joined> order;
  // A deque because set keeps pointers to these entries, and push_back leaves existing ones in
  // place. They go into set but not into order, so they yield no traffic themselves.
  std::deque<proc> bare;  // members the record has no process of, as parents
  // Repeated because a parent can come after its child in PID order, as with 100 started by 200
  // started by 300. The set only grows, so a pass that adds nothing ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, list] : c.procs) {
      for (const proc& p : list) {
        if (set.contains(&p)) continue;
        std::optional<joined> j = direct(p, q);
        if (!j && p.ppid != 0 && !p.start.IsZero()) {
          const proc* parent = parentOf(p, c.procs);
          // Queried members stand in only when the record has no fitting parent. A recorded parent
          // that has not joined leaves its child to a later pass, or out altogether.
          if (!parent) {
            for (const Member& m : q.Members) {
              if (m.PID != p.ppid || m.Start.IsZero() || m.Start.After(p.start)) continue;
              auto have = std::find_if(bare.begin(), bare.end(),
                                       [&](const proc& b) { return b.pid == m.PID && b.start == m.Start; });
              if (have == bare.end()) {
                bare.push_back(proc{.pid = m.PID, .start = m.Start});
                have = bare.end() - 1;
                set[&*have] = joined{"", m.Start};
              }
              parent = &*have;
              break;
            }
          }
          if (parent && set.contains(parent)) j = joined{fmt::format("started by pid {}", p.ppid), p.start};
        }
        if (!j) continue;
        // Copied before the next line moves j away.
        set[&p] = *j;
        order.push_back({&p, std::move(*j)});
        added = true;
      }
    }
  }
  return order;
}

// What the joined processes sent within the window, earliest first.
std::vector<Send> sendsOf(const contents& c, const std::vector<Joined>& procs, const Query& q) {
  std::vector<Send> sends;
  for (const auto& [p, j] : procs) {
    // A process that started after the window opened is followed from 1 s before its start: with
    // From at 11 s, a start at 20 s gives 19 s, a start at 5 s leaves 11 s.
    const Time from = j.start.After(q.From) ? j.start.Add(-1s) : q.From;
    auto visit = [&](const dest& d) {
      Send s;
      size_t all = d.bursts.size() + (d.older ? 1 : 0);
      auto take = [&](const burst& b) {
        // Touching the window is enough, and a burst then counts with all its bytes.
        if (b.to.Before(from) || b.from.After(q.To)) return;
        inside::bursts(s).push_back(b);
        inside::burstNames(s).push_back(nameAt(*p, d.addr.IP, b.from));
      };
      if (d.older) take(*d.older);
      for (const burst& b : d.bursts) take(b);
      if (inside::bursts(s).empty()) return;
      s.PID = p->pid;
      s.Image = p->image;
      s.Via = j.via;
      s.Remote = d.addr;
      s.UDP = d.udp;
      s.LAN = d.addr.IP.IsPrivate() || d.addr.IP.IsLinkLocalUnicast();
      inside::tally(s);
      if (s.First.Before(from)) s.First = from;
      std::string& wide = inside::wideName(s);
      if (auto n = c.names.find(d.addr.IP); n != c.names.end()) {
        wide = n->second;
      } else if (auto o = c.old.find(d.addr.IP); o != c.old.end()) {
        wide = o->second;
      }
      // The latest host name the traffic went under.
      s.Name = wide;
      const auto& names = inside::burstNames(s);
      for (auto n = names.rbegin(); n != names.rend(); ++n)
        if (!n->empty()) {
          s.Name = *n;
          break;
        }
      // Equal bytes are enough because a burst left out may have carried none, such as a
      // connection that sent nothing.
      if (s.Bytes == d.bytes || inside::bursts(s).size() == all) {
        s.Sends = d.sends;
        s.Conns = d.conns;
      }
      sends.push_back(std::move(s));
    };
    for (const auto& [ap, d] : p->dests) visit(d);
    visit(p->other);
  }
  std::sort(sends.begin(), sends.end(), [](const Send& a, const Send& b) {
    if (!(a.First == b.First)) return a.First.Before(b.First);
    return a.Remote.String() < b.Remote.String();
  });
  return sends;
}

}  // namespace

Result Record::Query(const netrec::Query& q) const {
  Result r;
  // Asked without the lock: the source may need it to catch up.
  // The caller is writing a report: it waits at most 4 s for the source to
  // catch up, and says so when it didn't.
  if (auto catchUp = c_.lock()->catchUp) r.Behind = !catchUp(4s);

  // Locked afresh after the wait, then held to the end, because the joined processes are pointers
  // into the contents.
  auto c = c_.lock();
  r.Running = !c->began.IsZero();
  r.Why = c->why;
  r.Began = c->began;
  for (const Lapse& l : c->lapses)
    if (!l.To.Before(q.From) && !l.From.After(q.To)) r.Lapses.push_back(l);
  if (c->forgot.After(q.From)) r.Forgot = c->forgot;
  r.Sends = sendsOf(*c, joinedProcs(*c, q), q);
  return r;
}

qvl::Status Watch(std::stop_token, Record& rec, const Logf&) {
  // Done before failing, so a later query gives the reason even where the error is dropped.
  rec.Stopped(Now(), kNotHere);
  return Fail(platform::Unsupported("keeping a record of what programs send over the network"));
}

}  // namespace qvl::netrec
