// VirOzurav, the DNS shield: the block-list catalog, list parsing and the
// merged lookup set, the list store, statistics, the filtering resolver, the
// DNS listener on its loopback address and the reading of the system's DNS
// setup.
//
// Example:
//   Resolver r(ShieldAddr());
//   r.SetUpstreams({*ParseAddrPort("192.0.2.53:53")}, {});
//   r.SetSet(std::make_shared<const Set>(LoadSet({"malware"}).set));
//   r.SetOn(true);
//   Server s(ShieldAddr(), 53, [&](auto ctx, auto q, bool tcp, Reply done) { r.Handle(ctx, q, tcp, done); });
//   if (auto st = s.Start(); !st) ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "base/timeval.h"
#include "virozurav/decide.h"
#include "virozurav/names.h"
#include "virozurav/wire.h"

namespace qvl::virozurav {

using detail::Bytes;
using detail::View;

// Where the shield logs ("virozurav: …" lines); nothing until the service
// points it at its log.
inline std::function<void(std::string_view)> Logf;

// ---------------------------------------------------------------- catalog

struct Source {
  std::string ID, Name;
  std::vector<std::string> URLs;
  std::string Home, License;
  int MinEntries = 0, MaxEntries = 0;
};

struct Category {
  std::string ID, Name, Says, Caveat, Warn;
  bool Default = false, Recommended = false;
  std::vector<Source> Sources;
  // The description to show on this computer.
  const std::string& SaysHere() const;
};

// The catalog in row order; row i has the category bit 1 << i.
const std::vector<Category>& AllCategories();

// The category IDs the user's words choose, or the unknown-list refusal.
Result<std::vector<std::string>> ParseCategories(std::string_view words);
// The refusal of a name that is no list of the catalog.
Error UnknownList(std::string_view id);
const Category* CategoryByID(std::string_view id);
int catIndex(std::string_view id);
const Category* CategoryOfBit(int bit);
std::vector<std::string> DefaultCategories();
std::vector<std::string> NormalizeCategories(const std::vector<std::string>& ids);
std::vector<const Source*> Sources(const std::vector<std::string>& ids);
// The host name in what a user typed as a site.
Result<std::string> ParseSite(std::string_view typed);

// ---------------------------------------------------------------- lists

// Every refusal of a list's content answers as this.
inline const Error errRefused = Error::Sentinel("the list is refused", ErrKind::Refusal);

struct List {
  std::vector<uint64_t> Hashes;  // ascending, each once
  int Invalid = 0;
  int Suffixes = 0;
  std::string Version;
  std::map<std::string, int> TLDs;
};

// Reads up to `n` bytes into `buf`; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
Result<List> ParseList(const Reader& r, int maxEntries);
Result<List> ParseList(std::string_view text, int maxEntries);

// ---------------------------------------------------------------- store

// The shield's folder; by default "virozurav" in the data folder.
std::string ShieldDir();
namespace hooks {
// Replaces ShieldDir in tests.
inline std::function<std::string()> ShieldDir;
}  // namespace hooks
std::string listFile(std::string_view id);
std::string IndexFile();
std::string ForgetFile();
std::string StatsFile();
// Leaves the marker that makes the service forget its recent blocks.
Status MarkForget();

struct SourceState {
  int Count = 0;
  std::string Version;
  Time Fetched;
  std::string From;
  std::string SHA256;
  Time LastTry;
  std::string LastError;
  std::map<std::string, int> TLDs;
  int TLDOthers = 0;
};

std::map<std::string, SourceState> LoadIndex();
Status SaveIndex(const std::map<std::string, SourceState>& index);
Status SaveList(std::string_view id, const std::vector<uint64_t>& hashes);
bool HaveList(std::string_view id);
std::string ListsStamp(const std::vector<std::string>& categories);

struct Loaded {
  Set set;
  std::vector<std::string> missing;  // source IDs missing or damaged
};
Loaded LoadSet(const std::vector<std::string>& categories);
void RemoveLists();

std::vector<std::string> rankTLDs(const std::map<std::string, int>& counts);
std::map<std::string, int> topTLDs(const std::map<std::string, int>& counts, size_t n);
struct RoutedTLDs {
  std::vector<std::string> labels;
  int64_t covered = 0, total = 0;
};
RoutedTLDs RouteTLDs(const std::vector<std::string>& categories, size_t largest);
void SetRouteTLDs(const std::vector<std::string>& labels);
std::shared_ptr<const std::vector<std::string>> CurrentRouteTLDs();

// ---------------------------------------------------------------- downloads

// The bounds of one download run: a stop token and a deadline.
struct RunCtx {
  std::stop_token Stop;
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  bool Done() const { return Stop.stop_requested() || std::chrono::steady_clock::now() >= Deadline; }
  static RunCtx Within(std::chrono::nanoseconds d, std::stop_token st = {}) {
    return {st, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)};
  }
};

// One good download.
struct Fetched {
  std::shared_ptr<List> list;
  std::string From;    // the mirror's host
  std::string SHA256;  // of the text, lower-case hex
};

using LogFn = std::function<void(std::string_view line)>;

// Whether a list with this state should be downloaded now.
bool Due(const Time& now, const SourceState& st);
// Downloads the due lists of `categories` (every one when forced); the
// number of list files written, and every failure joined one per line.
struct Updated {
  int saved = 0;
  std::optional<Error> err;
};
Updated Update(const RunCtx& ctx, const std::vector<std::string>& categories, bool force, const LogFn& logf);
// The first good copy among the source's mirrors.
Result<Fetched> Fetch(const RunCtx& ctx, const Source& src, const SourceState& st);
// A refusal when `n` names is not a plausible copy of the source.
Status Sane(int n, const Time& now, const Source& src, const SourceState& st);

namespace hooks {
// The certificate authorities downloads trust (CURLOPT_CAINFO); empty: the
// system's.
inline std::string CAFile;
// Fixed name-to-address entries ("host:port:address", CURLOPT_RESOLVE).
inline std::vector<std::string> Resolve;
// The limit of one request, redirects included.
inline std::chrono::milliseconds FetchLimit{180000};
}  // namespace hooks

// ---------------------------------------------------------------- statistics

struct Block {
  Time time;
  std::string name, listed, category;
  int count = 0;
};

struct StatsView {
  std::string Day;
  std::map<std::string, int64_t> Blocked;
  int64_t BlockedTotal = 0;
  int64_t Answered = 0;
  int64_t Failed = 0;
  double UpstreamAvgMs = 0;
  std::vector<Block> Recent;
  int64_t BlockedToday() const;
};

std::string SafeName(std::string_view name);
std::string today();

class Stats {
 public:
  Stats();
  void Block(std::string_view name, std::string_view listed, std::string_view category);
  void Forwarded(std::chrono::nanoseconds took, bool ok);
  StatsView Snapshot();
  void Restore(const StatsView& v);
  void Clear();
  bool TakeDirty();

 private:
  struct Data {
    std::string Day;
    std::map<std::string, int64_t> Blocked;
    int64_t Answered = 0, Failed = 0, UpstreamN = 0;
    double UpstreamMs = 0;
    std::vector<virozurav::Block> Recent;
    bool dirty = false;
  };
  static void reset(Data& d);
  void roll(Data& d);
  Guarded<Data> d_;
};

// stats.json, compact; written 0600 inside a 0700 shield folder (it holds
// the recently blocked names).
std::string EncodeStats(const StatsView& v);
Result<StatsView> DecodeStats(std::string_view text);
Status SaveStats(const StatsView& v);
// A missing or unreadable file is an empty view.
StatsView LoadStats();

// ---------------------------------------------------------------- resolver

// An IP address (with an IPv6 zone) and a port.
struct AddrPort {
  std::string ip;  // canonical text; IPv4-mapped IPv6 as plain IPv4
  std::string zone;
  uint16_t port = 0;
  bool v6() const { return ip.find(':') != std::string::npos; }
  std::string String() const;  // "1.2.3.4:53", "[fe80::1%en0]:53"
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};
// "ip:port" or "[ip%zone]:port".
std::optional<AddrPort> ParseAddrPort(std::string_view s);
// The canonical text of an address ("" when it isn't one).
std::string CanonicalIP(std::string_view s, std::string* zone = nullptr);

struct DomainServers {
  std::string Suffix;
  std::vector<AddrPort> Servers;
  friend bool operator==(const DomainServers&, const DomainServers&) = default;
};
struct Upstreams {
  std::vector<AddrPort> Default;
  std::vector<DomainServers> ByDomain;
  bool Equal(const Upstreams& o) const { return Default == o.Default && ByDomain == o.ByDomain; }
  struct Parts {
    std::vector<AddrPort> domain, rest;
  };
  Parts forParts(std::string_view name) const;
};

// What a handler is given: the listener's life. It ends when the listener
// stops; work in flight for it then ends at once.
class Context {
 public:
  bool Ended() const { return ended_.load(); }
  void End();
  // Runs `fn` once when the context ends (at once when it has); the number
  // forgets it again.
  uint64_t OnEnd(std::function<void()> fn);
  void Forget(uint64_t id);

 private:
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};
using ContextPtr = std::shared_ptr<Context>;

// Gives the answer to send; empty means "send nothing". Called once, from
// any thread.
using Reply = std::function<void(Bytes)>;
using Handler = std::function<void(const ContextPtr& ctx, View query, bool tcp, Reply done)>;

class Resolver {
 public:
  explicit Resolver(std::string self);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void SetAllow(std::vector<std::string> names);
  void SetUpstreams(const std::vector<AddrPort>& def, const std::vector<DomainServers>& byDomain);
  void SetOn(bool on) { on_.store(on); }
  void SetPausedUntil(int64_t unix) { paused_.store(unix); }
  void SetSet(std::shared_ptr<const Set> s) { set_.store(std::move(s)); }
  std::shared_ptr<const Set> CurrentSet() const { return set_.load(); }
  std::shared_ptr<const Upstreams> CurrentUpstreams() const { return upstreams_.load(); }

  // Answers one query: at once for the shield's own answers, later (from the
  // resolver's own loop) for forwarded ones.
  void Handle(const ContextPtr& ctx, View query, bool tcp, Reply done);
  detail::Decision Decide(std::string_view name) const;

  Stats stats;
  const std::string Self;
  std::chrono::milliseconds NextAfter{400};
  std::chrono::milliseconds GiveUpAfter{4000};

 private:
  friend class ResolverTestPeer;
  struct Exchanger;
  std::vector<AddrPort> order(const std::vector<AddrPort>& servers);
  void markSlow(const std::vector<AddrPort>& servers);
  void forward(const ContextPtr& ctx, Bytes query, const detail::Question& q, bool tcp, Reply done);

  std::atomic<std::shared_ptr<const Set>> set_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> allow_;
  std::atomic<std::shared_ptr<const Upstreams>> upstreams_;
  std::atomic<int64_t> paused_{0};
  std::atomic<bool> on_{false};
  Bytes selfBytes_;
  Guarded<std::map<std::string, Time>> slow_;
  std::unique_ptr<Exchanger> ex_;
};

// ---------------------------------------------------------------- listener

// The shield's own loopback address.
inline constexpr std::string_view kShieldAddr = "127.113.118.108";

class Server {
 public:
  // The address and port to serve on (port 0: the system chooses).
  Server(std::string addr, uint16_t port, Handler handle);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Start();
  // The bound address and port while running, else empty.
  std::optional<AddrPort> Addr() const;
  // Stops serving and waits at most 5 s for queries in progress.
  void Stop();
  std::chrono::milliseconds StopWait{5000};

 private:
  struct Core;
  std::string addr_;
  uint16_t port_;
  Handler handle_;
  std::mutex mu_;
  std::shared_ptr<Core> core_;
};

// Asks `addrPort` for the self-check name; Ok when it answered with an address.
Status Probe(std::string_view addrPort, std::chrono::milliseconds limit);

// Puts the address on the loopback interface when it is a 127/8 address
// other than 127.0.0.1 and not there yet; ReleaseAddr takes it off again and
// says whether it did.
Status PrepareAddr(std::string_view ip);
Result<bool> ReleaseAddr(std::string_view ip);

// ---------------------------------------------------------------- DNS switch

// Why the service stands back when lookups through the system don't reach
// the shield.
inline const std::string NotReached =
    "lookups through the system didn't reach it: an encrypted DNS setting (a configuration profile or a DNS app) or "
    "iCloud Private Relay may be answering them instead (see the service log)";

// Starts the guard that points the system's DNS at the shield: true when a
// new guard reported ready, false when a healthy one already runs.
// `upstreams` is what the caller logs; the guard doesn't use it.
Result<bool> Engage(const std::vector<std::string>& upstreams);
// Why the guard is gone (once), or "" while it is fine or when there is none.
std::string Lost();
// Stops the guard and removes a leftover entry: true when anything was
// switched off. An entry that stays is an error, never "switched off".
Result<bool> Disengage();
// Whether the system's DNS setting names the shield right now.
bool Engaged();
// The guard command itself (`qvl service virozurav-guard`).
Status RunGuard();

namespace hooks {
// The guard's command line; by default this program with "service
// virozurav-guard".
inline std::function<std::vector<std::string>()> GuardCommand;
}  // namespace hooks

// ---------------------------------------------------------------- system DNS

bool Supported();
std::string Unsupported();
struct Discovered {
  std::vector<AddrPort> Default;
  std::vector<DomainServers> ByDomain;
};
Result<Discovered> Discover();
std::string Conflict();

}  // namespace qvl::virozurav
