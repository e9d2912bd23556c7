// The network record: the service's in-memory account of which processes sent
// data where — per process its destinations (address and port), the traffic
// to each in bursts, and the host names it looked up for those addresses.
// After a catch the autopsy asks what the caught program's processes, and the
// processes they started, sent during a window of time, and cuts each
// destination's traffic at one moment with Split.
//
// This platform has no source of network events: Watch stops the record at
// once with its reason, nothing ever adds a process, traffic or a look-up, and
// every query answers that the record is not running and why.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "base/timeval.h"

namespace qvl::netrec {

// Reasons the record is not running.
inline constexpr std::string_view kNotStarted = "it hasn't started";
inline constexpr std::string_view kNotHere = "QVL doesn't keep one on macOS yet";

// An IP address; the empty one is invalid.
class Addr {
 public:
  Addr() = default;
  // Dotted IPv4 or textual IPv6 (a zone is not kept); none when malformed.
  static std::optional<Addr> Parse(std::string_view text);
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(std::array<uint8_t, 16> b);

  bool Valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  // IPv4 as itself; IPv6 in its short form; "" for the empty address.
  std::string String() const;

  // An IPv4 address mapped into IPv6 answers as the IPv4 address.
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10

  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  // The IPv4 address inside an IPv4-mapped IPv6 one, else the address itself.
  Addr unmapped() const;
  uint8_t bits_ = 0;             // 0 (empty), 32 or 128
  std::array<uint8_t, 16> b_{};  // IPv4 in the first four bytes
};

// An address and a port; the empty one gathers every further destination.
struct AddrPort {
  Addr IP;
  uint16_t Port = 0;
  // "1.2.3.4:443", "[2001:db8::1]:443"; "" for the empty address.
  std::string String() const;
  // "host:port" with an IPv6 host in brackets; none when malformed.
  static std::optional<AddrPort> Parse(std::string_view text);
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

// A stretch in which traffic may have been missed.
struct Lapse {
  Time From, To;
  std::string Why;
  friend bool operator==(const Lapse&, const Lapse&) = default;
};

// One process of the caught program.
struct Member {
  uint32_t PID = 0;
  Time Start;  // zero when the process's start is missing
};

struct Query {
  std::vector<Member> Members;
  Time From, To;
};

// Traffic within a span of time: sends within 1 s of each other belong to one
// burst, and each connection starts a burst of its own.
struct burst {
  Time from, to;
  int64_t bytes = 0;
  friend bool operator==(const burst&, const burst&) = default;
};

struct Parts;

// One process's traffic to one destination within the window.
struct Send {
  uint32_t PID = 0;
  std::string Image;  // the executable's base name
  std::string Via;    // empty, or "started by pid %d" when a process of the set started it
  AddrPort Remote;    // the empty address for the gathered further destinations
  std::string Name;   // host name
  bool UDP = false;
  bool LAN = false;  // a private or link-local unicast address
  Time First, Last;
  int64_t Bytes = 0;
  int64_t Sends = 0, Conns = 0;  // the destination's whole counts; 0 when the window holds part of it

  // The host names seen at or after t, each change once: "a / b", at most two
  // and then "…"; the record-wide name of the address when no burst has one.
  std::string NameSince(Time t) const;
  // The traffic before t and from t on (a burst that began before t and ended
  // at or after it goes whole to the after part), and whether each holds any.
  Parts Split(Time t) const;

 private:
  friend class Record;
  friend struct inside;
  // Bytes, First and Last from the bursts.
  void tally();
  std::vector<burst> bursts_;
  std::vector<std::string> burstNames_;  // the host name at each burst
  std::string wideName_;                 // the record-wide name of the address
};

// What Split gives: each part is a copy of the send reduced to its own
// bursts, counting sends and connections only when it holds them all; an
// empty part is the empty Send with its flag false.
struct Parts {
  Send before, after;
  bool hasBefore = false, hasAfter = false;
};

struct Result {
  bool Running = false;
  std::string Why;  // the reason when not running
  Time Began;
  std::vector<Lapse> Lapses;
  Time Forgot;
  bool Behind = false;  // the event source had not caught up when asked
  std::vector<Send> Sends;
};

struct Status {
  bool Running = false;
  Time Since;
  std::string Why;
  int64_t Procs = 0;    // process records
  int64_t Sending = 0;  // process records with at least one destination
};

// ---- What the record holds ----
// Only a source of network events fills these, and this platform has none. A
// source keeps every limit noted here, and never records a loopback,
// unspecified, multicast, broadcast or invalid address as a destination (the
// empty address of `other` aside).

struct lookup {
  std::string name;
  Time at;
};

// The traffic of one process to one destination.
struct dest {
  AddrPort addr;
  bool udp = false;
  Time first, last;
  int64_t bytes = 0;
  int64_t sends = 0, conns = 0;
  std::vector<burst> bursts;   // sorted by start, at most 8
  std::optional<burst> older;  // sums every burst pushed out of the list
  bool any() const { return !bursts.empty() || older || bytes || sends || conns; }
};

// One process as the record knows it.
struct proc {
  uint32_t pid = 0, ppid = 0;
  Time start, exit;  // zero when missing; exit zero while running
  std::string image;
  std::map<AddrPort, dest> dests;             // at most 64
  dest other;                                 // every further destination, with the empty address
  std::map<Addr, std::vector<lookup>> names;  // at most 32 addresses, the last 4 look-ups each, oldest first
  Time last;                                  // its last activity
};

// The record's contents under its lock.
struct contents {
  // Per PID, oldest first; at most 20,000 in all: past that, records of
  // exited processes and records without a start go, least recently active
  // first, until 18,000 remain, and such records idle for 3 hours go as well.
  std::map<uint32_t, std::vector<proc>> procs;
  int64_t nprocs = 0;
  Time began;  // zero while not running
  std::string why{kNotStarted};
  std::vector<Lapse> lapses;  // oldest first, at most 1,000, none older than a day
  Time forgot;
  // The host name last resolved to each address; past 4,095 addresses the map
  // becomes `old` and a new one starts.
  std::map<Addr, std::string> names, old;
  std::function<bool(std::chrono::nanoseconds)> catchUp;  // empty while not running
};

class Record {
 public:
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The record stops with a reason.
  void Stopped(Time t, std::string_view why);
  netrec::Status Status() const;
  Result Query(const netrec::Query& q) const;

 private:
  friend struct inside;
  Guarded<contents> c_;
};

// An empty record that has not started.
std::unique_ptr<Record> New();

using Logf = std::function<void(std::string_view)>;

// Keeps the record while the source runs. Here there is no source: the record
// stops with kNotHere and the error answers as platform::ErrNotSupported, so
// the caller does not try again.
qvl::Status Watch(std::stop_token stop, Record& rec, const Logf& logf);

// Package-internal: reaches the record's contents under its lock, for a
// source of network events and for tests.
struct inside {
  template <class F>
  static void edit(Record& r, F&& f) {
    f(*r.c_.lock());
  }
  static const std::vector<burst>& bursts(const Send& s) { return s.bursts_; }
  static std::vector<burst>& bursts(Send& s) { return s.bursts_; }
  static std::vector<std::string>& burstNames(Send& s) { return s.burstNames_; }
  static std::string& wideName(Send& s) { return s.wideName_; }
  static void tally(Send& s) { s.tally(); }
};

}  // namespace qvl::netrec
