/*
 * Exercises the record by writing processes, traffic and look-ups straight into its contents and
 * then asking it questions. Small helpers build the input around one fixed moment, so times read
 * as offsets from it, and a fill step marks the record as running. The tests cover which processes
 * a query joins, how traffic is cut to a window and split at a moment, how host names are chosen,
 * and what stopping leaves behind. Others check address text, and queries that meet a source
 * calling back or a writer on another thread.
 */
#include "netrec/netrec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/hooks.h"
#include "platform/platform.h"

namespace qvl::netrec {
namespace {

using namespace std::chrono_literals;

const Time T0 = Time::Date(2024, 5, 1, 12, 0, 0);
Time at(std::chrono::nanoseconds d) { return T0.Add(d); }

// A malformed literal fails the test with its text, and the empty address lets the run go on
// without reading an absent value.
AddrPort ap(std::string_view text) {
  auto a = AddrPort::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(AddrPort{});
}
Addr ip(std::string_view text) {
  auto a = Addr::Parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Addr{});
}

burst b(std::chrono::nanoseconds from, std::chrono::nanoseconds to, int64_t bytes) {
  return burst{at(from), at(to), bytes};
}

// A destination whose totals are the sum of its bursts.
dest toward(std::string_view where, std::vector<burst> bursts, std::optional<burst> older = {}) {
  dest d{.addr = ap(where), .bursts = std::move(bursts), .older = older};
  // Summed so that a query taking every burst finds its bytes equal to the destination's total and
  // hands over the counts as well.
  for (const burst& x : d.bursts) d.bytes += x.bytes;
  if (older) d.bytes += older->bytes;
  // Three sends for each listed burst; the older one adds none. Two bursts give 6 whether or not
  // older is set.
  d.sends = static_cast<int64_t>(d.bursts.size()) * 3;
  d.conns = 1;
  return d;
}

proc process(uint32_t pid, uint32_t ppid, Time start, std::vector<dest> dests = {}, std::string image = "curl") {
  proc p{.pid = pid, .ppid = ppid, .start = start, .image = std::move(image)};
  for (dest& d : dests) p.dests[d.addr] = std::move(d);
  p.last = start;
  return p;
}

// Puts processes into a record that runs since T0.
void fill(Record& rec, std::vector<proc> procs) {
  inside::edit(rec, [&](contents& c) {
    c.began = T0;
    c.why.clear();
    for (proc& p : procs) {
      // Appended in the order given, so records sharing a PID must be passed oldest first, as the
      // search for a parent walks from the back. The counter is raised by hand because Status
      // reads it and does not count the map.
      c.procs[p.pid].push_back(std::move(p));
      ++c.nprocs;
    }
  });
}

TEST(NetrecTest, ANewRecordIsNotRunningAndWatchSaysWhy) {
  auto rec = New();
  Result r = rec->Query(Query{{{100, T0}}, at(-1h), at(1h)});
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.Why, "it hasn't started");
  EXPECT_TRUE(r.Sends.empty());
  EXPECT_TRUE(r.Lapses.empty());
  EXPECT_FALSE(r.Behind);
  EXPECT_TRUE(r.Began.IsZero());
  EXPECT_TRUE(r.Forgot.IsZero());

  std::stop_source stop;
  int logged = 0;
  qvl::Status err = Watch(stop.get_token(), *rec, [&](std::string_view) { ++logged; });
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), platform::ErrNotSupported));
  EXPECT_EQ(err.error().Text(),
            "keeping a record of what programs send over the network is not supported on macOS yet");
  EXPECT_EQ(logged, 0);
  EXPECT_EQ(rec->Query(Query{}).Why, "QVL doesn't keep one on macOS yet");
  Status st = rec->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Why, "QVL doesn't keep one on macOS yet");
  EXPECT_EQ(st.Procs, 0);
  EXPECT_EQ(st.Sending, 0);

  // Stopping a record that is not running changes only the reason.
  rec->Stopped(at(1s), "it's switched off (turn it on `qvl recorder on`)");
  r = rec->Query(Query{{}, at(-1h), at(1h)});
  EXPECT_EQ(r.Why, "it's switched off (turn it on `qvl recorder on`)");
  EXPECT_TRUE(r.Lapses.empty());
}

TEST(NetrecTest, StoppingARunningRecordLeavesALapse) {
  Record rec;
  fill(rec, {process(100, 1, T0, {toward("93.184.216.34:443", {b(1s, 2s, 10)})})});
  Status st = rec.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Since, T0);
  EXPECT_EQ(st.Procs, 1);
  EXPECT_EQ(st.Sending, 1);
  rec.Stopped(at(5s), "the service stopped");
  Result r = rec.Query(Query{{}, at(0s), at(10s)});
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.Why, "the service stopped");
  // The stop at 5 s leaves a lapse that begins and ends there: the window from 0 s to 10 s holds
  // it, the one from 6 s does not.
  ASSERT_EQ(r.Lapses.size(), 1u);
  EXPECT_EQ(r.Lapses[0], (Lapse{at(5s), at(5s), "the service stopped"}));
  EXPECT_TRUE(rec.Query(Query{{}, at(6s), at(10s)}).Lapses.empty());
}

TEST(NetrecTest, QueryFindsMembersAndWhatTheyStarted) {
  // One burst at 10 s, inside the window of a minute either way, so a joined process shows up as
  // one send and any other as none.
  const auto dst = [] { return std::vector<dest>{toward("93.184.216.34:443", {b(10s, 11s, 100)})}; };
  struct Case {
    std::string name;
    std::vector<proc> procs;
    std::vector<Member> members;
    std::vector<std::string> want;  // "pid" or "pid<-ppid" for a Via, in order of pid
  };
  proc exited = process(100, 1, at(-1h), dst());
  exited.exit = at(-10s);
  proc gone = process(100, 1, at(-1h), dst());
  gone.exit = at(-2min);
  proc noStart = process(100, 1, Time(), dst());
  // With no start to compare, the last activity decides: 11 s lies after the member's start at 0
  // s, -1 s before it.
  noStart.last = at(11s);
  proc noStartOld = noStart;
  noStartOld.last = at(-1s);
  proc oldParent = process(100, 1, at(-2h));
  // Gone an hour before a child started at 2 s, so this record is too old to be its parent and the
  // queried member takes its place.
  oldParent.exit = at(-1h);
  const std::vector<Case> cases = {
      {"same start", {process(100, 1, at(0s), dst())}, {{100, at(999ms)}}, {"100"}},
      {"start 1 s off", {process(100, 1, at(0s), dst())}, {{100, at(1s)}}, {}},
      {"record without start, active after member start", {noStart}, {{100, at(0s)}}, {"100"}},
      {"record without start, idle before member start", {noStartOld}, {{100, at(0s)}}, {}},
      {"member without start, running", {process(100, 1, at(-1h), dst())}, {{100, Time()}}, {"100"}},
      {"member without start, exited in window", {exited}, {{100, Time()}}, {"100"}},
      {"member without start, exited before window", {gone}, {{100, Time()}}, {}},
      {"member without start, started after window", {process(100, 1, at(2min), dst())}, {{100, Time()}}, {}},
      {"neither has a start", {noStart}, {{100, Time()}}, {}},
      // Parents come later in the record's order than their children: it
      // takes three passes.
      {"child and grandchild",
       {process(100, 200, at(3s), dst()), process(200, 300, at(2s), dst()), process(300, 1, at(0s), dst())},
       {{300, at(0s)}},
       {"100<-200", "200<-300", "300"}},
      {"child of a member the record lacks", {process(200, 100, at(2s), dst())}, {{100, at(0s)}}, {"200<-100"}},
      {"child of a member started after it", {process(200, 100, at(2s), dst())}, {{100, at(3s)}}, {}},
      {"child whose parent is another program",
       {process(100, 1, at(-1s)), process(200, 100, at(2s), dst())},
       {{100, at(1s).Add(500ms)}},
       {}},
      {"parent record exited long before: member stands in",
       {oldParent, process(200, 100, at(2s), dst())},
       {{100, at(0s)}},
       {"200<-100"}},
      {"unrelated", {process(500, 1, at(0s), dst())}, {{100, at(0s)}}, {}},
  };
  for (const Case& c : cases) {
    Record rec;
    fill(rec, c.procs);
    Result r = rec.Query(Query{c.members, at(-1min), at(1min)});
    std::vector<std::string> got;
    // Via is cut down to the parent's PID, so that a child reads as 200<-100.
    for (const Send& s : r.Sends)
      got.push_back(s.Via.empty() ? std::to_string(s.PID)
                                  : fmt::format("{}<-{}", s.PID, s.Via.substr(std::string("started by pid ").size())));
    // Bursts and addresses are the same throughout, so the query's own order is a tie; sorting as
    // text makes the comparison steady.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
    for (const Send& s : r.Sends) EXPECT_TRUE(s.Via.empty() || s.Via.starts_with("started by pid ")) << c.name;
  }
}

TEST(NetrecTest, QueryCutsTrafficToTheWindow) {
  proc p = process(
      100, 1, at(-1h),
      {toward("93.184.216.34:443", {b(10s, 12s, 100), b(20s, 21s, 50)}, b(-30min, -20min, 7)),
       toward("192.168.1.5:22", {b(30s, 31s, 5)}), toward("[2001:db8::1]:443", {b(-10min, -10min, 0), b(10s, 11s, 1)}),
       toward("[fe80::1]:53", {b(2h, 2h, 1)})},
      "stealer");
  p.dests[ap("192.168.1.5:22")].udp = true;
  // toward needs an address it can parse; the next line swaps it for the empty one that stands for
  // the gathered destinations.
  p.other = toward("1.1.1.1:1", {b(15s, 15s, 9)});
  p.other.addr = AddrPort{};
  // api.example comes exactly 100 ms after the burst at 10 s began, the latest a look-up may be
  // and still name it. early.example precedes the older burst, late.example the one at 20 s.
  p.names[ip("93.184.216.34")] = {
      {"early.example", at(-31min)}, {"api.example", at(10s).Add(100ms)}, {"late.example", at(19s)}};
  Record rec;
  fill(rec, {p});
  inside::edit(rec, [](contents& c) {
    c.names[ip("2001:db8::1")] = "six.example";
    c.old[ip("192.168.1.5")] = "nas.local";
    c.forgot = at(20s);
    c.lapses = {{at(-1h), at(-50min), "gap"}, {at(25s), at(26s), "gap"}};
  });

  // The window from 11 s: the first burst to 93.184.216.34 ends inside it, the older one does not.
  Result r = rec.Query(Query{{{100, at(-1h)}}, at(11s), at(1min)});
  // The burst at 2 h lies past the window, which leaves three listed destinations and the gathered
  // one.
  ASSERT_EQ(r.Sends.size(), 4u);
  EXPECT_EQ(r.Forgot, at(20s));
  EXPECT_TRUE(rec.Query(Query{{}, at(20s), at(1min)}).Forgot.IsZero());
  ASSERT_EQ(r.Lapses.size(), 1u);
  EXPECT_EQ(r.Lapses[0].From, at(25s));

  // Sorted by First, then by the text of Remote.
  const Send& web = r.Sends[0];
  EXPECT_EQ(web.Remote.String(), "93.184.216.34:443");
  EXPECT_EQ(web.First, at(11s));  // not before the window
  EXPECT_EQ(web.Last, at(21s));
  // 100 + 50; the older burst with its 7 bytes ended before the window.
  EXPECT_EQ(web.Bytes, 150);
  EXPECT_EQ(web.Sends, 0);  // only part of its traffic
  EXPECT_EQ(web.Conns, 0);
  EXPECT_EQ(web.Image, "stealer");
  EXPECT_FALSE(web.LAN);
  EXPECT_EQ(web.NameSince(Time()), "api.example / late.example");
  EXPECT_EQ(web.Name, "late.example");
  const Send& six = r.Sends[1];
  EXPECT_EQ(six.Remote.String(), "[2001:db8::1]:443");
  EXPECT_EQ(six.First, at(11s));  // its burst ends at the window's start
  EXPECT_EQ(six.Name, "six.example");
  EXPECT_EQ(six.Sends, 6);                    // all its bytes, though a connection that sent none lies outside
  EXPECT_EQ(r.Sends[2].Remote.String(), "");  // the further destinations
  EXPECT_EQ(r.Sends[2].Bytes, 9);
  const Send& nas = r.Sends[3];
  EXPECT_TRUE(nas.LAN);
  EXPECT_TRUE(nas.UDP);
  EXPECT_EQ(nas.Name, "nas.local");
  EXPECT_EQ(nas.Sends, 3);
  EXPECT_EQ(nas.Conns, 1);

  // The whole day: every burst taken, so the counts come along; a look-up
  // made before any burst names the older one.
  Result all = rec.Query(Query{{{100, at(-1h)}}, at(-1h), at(3h)});
  ASSERT_EQ(all.Sends.size(), 5u);
  EXPECT_EQ(all.Sends[0].Bytes, 157);
  EXPECT_EQ(all.Sends[0].Sends, 6);
  EXPECT_EQ(all.Sends[0].NameSince(Time()), "early.example / api.example / …");
  EXPECT_EQ(all.Sends[0].Name, "late.example");
  EXPECT_EQ(all.Sends[4].Remote.String(), "[fe80::1]:53");
  EXPECT_TRUE(all.Sends[4].LAN);
  EXPECT_EQ(all.Sends[4].Name, "");
}

TEST(NetrecTest, SplitAndNameSince) {
  // The byte counts 1, 2, 4 and 8 give a different sum for each set of bursts, so a total alone
  // shows which ones a part holds.
  proc p =
      process(100, 1, at(-1h), {toward("8.8.8.8:443", {b(0s, 1s, 1), b(10s, 11s, 2), b(20s, 25s, 4), b(30s, 31s, 8)})});
  // The bursts at 0 s and 10 s go under a, those at 20 s and 30 s under b and c.
  p.names[ip("8.8.8.8")] = {{"a", at(-1s)}, {"b", at(20s)}, {"c", at(30s)}};
  // It has no look-up of its own, so its name can come only from the record-wide map filled below.
  proc q = process(200, 1, at(-1h), {toward("8.8.4.4:443", {b(0s, 1s, 1), b(5s, 6s, 1)})});
  Record rec;
  fill(rec, {p, q});
  inside::edit(rec, [](contents& c) { c.names[ip("8.8.4.4")] = "dns.example"; });
  Result r = rec.Query(Query{{{100, at(-1h)}, {200, at(-1h)}}, at(-1min), at(1min)});
  ASSERT_EQ(r.Sends.size(), 2u);
  // Both sends begin at 0 s, so they are told apart by PID and not by position.
  const Send& s = r.Sends[0].PID == 100 ? r.Sends[0] : r.Sends[1];
  const Send& quiet = r.Sends[0].PID == 100 ? r.Sends[1] : r.Sends[0];

  // Names a, a, b, c: two and an ellipsis; from 15 s on, b and c.
  EXPECT_EQ(s.NameSince(Time()), "a / b / …");
  EXPECT_EQ(s.NameSince(at(15s)), "b / c");
  EXPECT_EQ(s.NameSince(at(1h)), "");  // nothing after: the address has no record-wide name
  EXPECT_EQ(quiet.NameSince(Time()), "dns.example");
  EXPECT_EQ(quiet.Name, "dns.example");

  // A moment inside a burst puts that burst after.
  auto parts = s.Split(at(22s));
  ASSERT_TRUE(parts.hasBefore);
  ASSERT_TRUE(parts.hasAfter);
  // 1 + 2: the bursts that ended at 1 s and 11 s. The rest, 4 + 8, goes to the later part.
  EXPECT_EQ(parts.before.Bytes, 3);
  EXPECT_EQ(parts.before.First, at(0s));
  EXPECT_EQ(parts.before.Last, at(11s));
  EXPECT_EQ(parts.before.Name, "a");
  EXPECT_EQ(parts.before.Sends, 0);
  EXPECT_EQ(parts.after.Bytes, 12);
  EXPECT_EQ(parts.after.First, at(20s));
  EXPECT_EQ(parts.after.Last, at(31s));
  EXPECT_EQ(parts.after.Name, "b / c");
  EXPECT_EQ(parts.after.Conns, 0);
  EXPECT_EQ(inside::bursts(parts.after).size(), 2u);

  // Every burst over before the moment: an empty after part.
  auto late = s.Split(at(1h));
  EXPECT_FALSE(late.hasAfter);
  EXPECT_EQ(late.after.Bytes, 0);
  EXPECT_EQ(late.after.Remote.String(), "");
  ASSERT_TRUE(late.hasBefore);
  // All four bursts, 1 + 2 + 4 + 8, which is also why the count of 4 * 3 sends survives.
  EXPECT_EQ(late.before.Bytes, 15);
  EXPECT_EQ(late.before.Sends, s.Sends);
  EXPECT_EQ(late.before.Conns, s.Conns);
  EXPECT_EQ(late.before.Sends, 12);
  EXPECT_EQ(inside::bursts(late.before).size(), 4u);

  // A burst ending exactly at the moment belongs after it.
  auto edge = s.Split(at(31s));
  EXPECT_EQ(inside::bursts(edge.after).size(), 1u);
}

TEST(NetrecTest, CatchUpIsAskedOutsideTheLock) {
  Record rec;
  // No processes: this call just marks the record as running, which the callback reports.
  fill(rec, {});
  std::chrono::nanoseconds asked{};
  inside::edit(rec, [&](contents& c) {
    c.catchUp = [&](std::chrono::nanoseconds limit) {
      asked = limit;
      return rec.Status().Running;  // would deadlock under the lock
    };
  });
  EXPECT_FALSE(rec.Query(Query{}).Behind);
  EXPECT_EQ(asked, 4s);
  inside::edit(rec, [](contents& c) { c.catchUp = [](std::chrono::nanoseconds) { return false; }; });
  EXPECT_TRUE(rec.Query(Query{}).Behind);
  rec.Stopped(at(1s), "the service stopped");  // drops the catch-up
  EXPECT_FALSE(rec.Query(Query{}).Behind);
}

TEST(NetrecTest, AddressesParseAndPrint) {
  struct Case {
    std::string in;
    std::string out;  // "" when it must not parse
    bool lan;
  };
  // The refused inputs cover a port past 65535, no port, an empty port, missing or needless
  // brackets and a byte over 255. The zone is dropped from the printed text, and a mapped IPv4
  // address keeps its IPv6 text yet counts as private.
  for (const Case& c : std::vector<Case>{
           {"10.1.2.3:80", "10.1.2.3:80", true},
           {"172.16.0.1:80", "172.16.0.1:80", true},
           {"172.32.0.1:80", "172.32.0.1:80", false},
           {"192.168.0.1:65535", "192.168.0.1:65535", true},
           {"169.254.1.1:1", "169.254.1.1:1", true},
           {"8.8.8.8:53", "8.8.8.8:53", false},
           {"[fd00::1]:443", "[fd00::1]:443", true},
           {"[fe80::1%en0]:443", "[fe80::1]:443", true},
           {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1", true},
           {"[2001:db8::1]:443", "[2001:db8::1]:443", false},
           {"8.8.8.8:65536", "", false},
           {"8.8.8.8", "", false},
           {"::1:80", "", false},
           {"[8.8.8.8]:80", "", false},
           {"999.1.1.1:80", "", false},
           {"8.8.8.8:", "", false},
       }) {
    auto a = AddrPort::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->IP.IsPrivate() || a->IP.IsLinkLocalUnicast(), c.lan) << c.in;
  }
  EXPECT_FALSE(Addr().Valid());
  EXPECT_EQ(AddrPort{}.String(), "");
}

TEST(NetrecConcurrency, QueriesRunWhileTheRecordStartsAndStops) {
  auto rec = New();
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done) {
        Result r = rec->Query(Query{{{100, at(0s)}}, at(-1h), at(1h)});
        // The writer empties and refills the process map under one lock, so a reader sees no
        // process at first and one from then on.
        EXPECT_LE(r.Sends.size(), 1u);
        // The start and the reason change under one lock, so a reader must see one or the other,
        // never both or neither.
        EXPECT_EQ(r.Running, r.Why.empty());
        Status st = rec->Status();
        EXPECT_EQ(st.Running, st.Why.empty());
      }
    });
  for (int i = 0; i < 300; ++i) {
    fill(*rec, {});
    inside::edit(*rec, [&](contents& c) {
      // Without this each round would add another process 100, and a query would return more than
      // one send.
      c.procs.clear();
      c.nprocs = 0;
      c.procs[100].push_back(process(100, 1, at(0s), {toward("8.8.8.8:53", {b(1s, 2s, 3)})}));
      c.nprocs = 1;
      // Gives readers a callback to copy and call while the writer may be dropping it.
      c.catchUp = [](std::chrono::nanoseconds) { return true; };
    });
    rec->Stopped(Now(), "the service stopped");
    // The record is already stopped, so this changes the reason alone. The absent logger is fine
    // because Watch does not call it.
    ASSERT_FALSE(Watch({}, *rec, nullptr));
  }
  done = true;
  // The flag must be set first: destroying the threads joins them, and their loops end on it.
  readers.clear();
  EXPECT_EQ(rec->Status().Why, "QVL doesn't keep one on macOS yet");
}

}  // namespace
}  // namespace qvl::netrec
