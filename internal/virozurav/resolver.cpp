/*
 * Answers DNS queries from local policy or passes them to upstream servers. Handle works on
 * snapshots of the settings and either replies at once or calls forward, which picks the server
 * order and posts a job to the exchanger's loop. There UDP queries are hedged over several
 * servers, while TCP tries one server after another. Finish takes a job off the table before it
 * calls done, so a job replies at most once. Jobs belong to the loop thread alone; the marks for
 * slow servers are shared between threads and sit behind a lock.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/hooks.h"
#include "virozurav/internal.h"
#include "virozurav/loop.h"

namespace qvl::virozurav {

using namespace detail;

// ------------------------------------------------------------------ addresses

std::string CanonicalIP(std::string_view s, std::string* zone) {
  // Gives each address one spelling, so that plain string comparison works for duplicates and for
  // Self. A zone is accepted with IPv6 only: an IPv4 text with "%" skips the first parse and fails
  // the second. An empty zone after "%" fails too. On failure the result is "" and the caller's
  // zone is left as it was.
  std::string text(s), z;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    z = text.substr(pct + 1);
    text.resize(pct);
    if (z.empty()) return "";
  }
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (z.empty() && inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    if (zone) zone->clear();
    return buf;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return "";
  // An IPv4 address wrapped in IPv6 is its last 4 bytes of 16, from offset 12. It is folded to
  // plain IPv4, so both spellings compare equal, and a zone is dropped.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    memcpy(&a4, a6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    if (zone) zone->clear();
    return buf;
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  if (zone) *zone = z;
  return buf;
}

std::string AddrPort::String() const {
  const std::string host = zone.empty() ? ip : ip + "%" + zone;
  // IPv6 needs brackets, or its own colons would run into the port. This text is also the key of
  // the slow-server table.
  return (v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<AddrPort> ParseAddrPort(std::string_view s) {
  std::string host;
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
  } else {
    const auto colon = s.rfind(':');
    // Without brackets exactly one colon is allowed; in a bare IPv6 address the last group could
    // be mistaken for a port.
    if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
    host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  // Five digits at most keep stoi within range: 99999 still converts and is then refused for being
  // above 65535.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int p = std::stoi(std::string(port));
  if (p > 65535) return std::nullopt;
  AddrPort a;
  a.ip = CanonicalIP(host, &a.zone);
  if (a.ip.empty()) return std::nullopt;
  a.port = static_cast<uint16_t>(p);
  return a;
}

namespace {

std::string ErrnoText(int e) { return Error::Errno(e).Text(); }

uint16_t FreshID() {
  uint8_t b[2];
  RandomBytes(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

void SetID(Bytes& m, uint16_t id) {
  m[0] = static_cast<uint8_t>(id >> 8);
  m[1] = static_cast<uint8_t>(id);
}

}  // namespace

namespace detail {

bool ToSockaddr(const AddrPort& a, sockaddr_storage& ss, socklen_t& len) {
  memset(&ss, 0, sizeof ss);
  if (!a.v6()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    if (inet_pton(AF_INET, a.ip.c_str(), &s4->sin_addr) != 1) return false;
    len = sizeof *s4;
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(a.port);
  if (inet_pton(AF_INET6, a.ip.c_str(), &s6->sin6_addr) != 1) return false;
  if (!a.zone.empty()) s6->sin6_scope_id = if_nametoindex(a.zone.c_str());
  len = sizeof *s6;
  return true;
}

}  // namespace detail

Upstreams::Parts Upstreams::forParts(std::string_view name) const {
  Parts p;
  const DomainServers* best = nullptr;
  // The longest matching suffix wins, and the first one listed wins a tie. With "example" and
  // "corp.example" set, "a.corp.example" uses the servers of the second. Default servers follow as
  // a fallback, without those already in the domain part.
  for (const auto& d : ByDomain)
    if (Under(name, d.Suffix) && (!best || d.Suffix.size() > best->Suffix.size())) best = &d;
  if (best) p.domain = best->Servers;
  for (const auto& s : Default)
    if (std::find(p.domain.begin(), p.domain.end(), s) == p.domain.end() &&
        std::find(p.rest.begin(), p.rest.end(), s) == p.rest.end())
      p.rest.push_back(s);
  return p;
}

// ------------------------------------------------------------------ context

void Context::End() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    // The hooks are swapped out under the lock and run after it is released, so a hook may call
    // Forget or OnEnd without a deadlock. A second End returns early.
    std::lock_guard l(mu_);
    if (ended_.exchange(true)) return;
    fns.swap(fns_);
  }
  for (auto& [_, fn] : fns) fn();
}

uint64_t Context::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!ended_.load()) {
      fns_[++next_] = std::move(fn);
      return next_;
    }
  }
  // The context has ended already, so the hook runs right here on the caller's thread. Real ids
  // start at 1, which makes the returned 0 harmless to Forget.
  fn();
  return 0;
}

void Context::Forget(uint64_t id) {
  // A hook that End has already swapped out still runs after this, so hooks must cope with their
  // work being over.
  std::lock_guard l(mu_);
  fns_.erase(id);
}

// ------------------------------------------------------------------ exchanges

// The resolver's loop: every upstream try is a socket watched here, every
// hedge and time limit a timer.
struct Resolver::Exchanger {
  explicit Exchanger(Resolver& r) : res(r), loop("virozurav upstreams") {}

  struct Try {
    int fd = -1;
    // Each try has its own ID, so an answer is matched to the one server that was asked.
    uint16_t id = 0;
  };
  struct Job {
    uint64_t id = 0;
    Bytes query;
    Question q;
    bool tcp = false;
    std::vector<AddrPort> servers;
    Reply done;
    ContextPtr ctx;
    uint64_t ctxHook = 0;
    Loop::Clock::time_point start, deadline;
    uint64_t giveUp = 0, hedge = 0;
    std::string lastErr;
    // UDP
    std::vector<Try> tries;
    // Runs parallel to tries and servers, one flag for each server, so that no server is counted
    // twice in nfailed.
    std::vector<char> failed;
    size_t started = 0, nfailed = 0;
    // TCP
    size_t tidx = 0;
    int tfd = -1;
    uint16_t tid = 0;
    uint64_t connectTimer = 0;
    bool connected = false;
    Bytes out, in;
    size_t outOff = 0;
  };

  Resolver& res;
  Loop loop;
  // Owns the running jobs. Timers and socket callbacks carry an id and look it up here, because a
  // job may end before they run; ids aren't reused, so a late callback simply finds nothing.
  std::unordered_map<uint64_t, std::unique_ptr<Job>> jobs;
  uint64_t nextJob = 0;

  void Start(std::unique_ptr<Job> j) {
    Job* job = j.get();
    job->id = ++nextJob;
    jobs[job->id] = std::move(j);
    job->start = Loop::Clock::now();
    job->deadline = job->start + res.GiveUpAfter;
    const uint64_t id = job->id;
    // One limit for the whole job, however many servers it goes through.
    job->giveUp = loop.After(res.GiveUpAfter, [this, id] { Finish(id, false, {}, "the time limit passed"); });
    // The hook posts instead of finishing directly: End may be called on another thread, and OnEnd
    // runs the hook at once when the context is already over, while this method still uses the
    // job.
    job->ctxHook = job->ctx->OnEnd([this, id] { loop.Post([this, id] { Finish(id, false, {}, "stopped"); }); });
    if (!jobs.contains(id)) return;
    if (job->tcp) {
      StartTCP(id);
    } else {
      job->tries.resize(job->servers.size());
      job->failed.assign(job->servers.size(), 0);
      StartNext(id);
    }
  }

  Job* Find(uint64_t id) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second.get();
  }

  void Finish(uint64_t id, bool ok, Bytes answer, const std::string& err) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    // The job leaves the table first, so a timer or hook that comes later finds nothing to finish.
    // The local pointer keeps it alive until done has been called.
    std::unique_ptr<Job> job = std::move(it->second);
    jobs.erase(it);
    for (auto& t : job->tries)
      if (t.fd >= 0) {
        // Unwatched before the close, so that the loop holds no entry for a number the system may
        // hand to a new socket.
        loop.Unwatch(t.fd);
        close(t.fd);
      }
    if (job->tfd >= 0) {
      loop.Unwatch(job->tfd);
      close(job->tfd);
    }
    loop.Cancel(job->giveUp);
    loop.Cancel(job->hedge);
    loop.Cancel(job->connectTimer);
    job->ctx->Forget(job->ctxHook);
    res.stats.Forwarded(Loop::Clock::now() - job->start, ok);
    (void)err;  // the failure's text never leaves the resolver
    if (ok) {
      // The answer carries the random ID of the upstream try, and the client expects the one it
      // sent.
      SetID(answer, job->q.ID);
      job->done(std::move(answer));
    } else {
      job->done(reply(job->query, kServFail, {}, 0, job->q));
    }
  }

  // ---- UDP: hedged tries

  void StartNext(uint64_t id) {
    Job* job = Find(id);
    if (!job || job->started >= job->servers.size()) return;
    const size_t i = job->started++;
    if (job->started < job->servers.size())
      job->hedge = loop.After(res.NextAfter, [this, id] { StartNext(id); });
    OpenTry(id, i);
  }

  void OpenTry(uint64_t id, size_t i) {
    Job* job = Find(id);
    const AddrPort& server = job->servers[i];
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(server, ss, len)) return TryFailed(id, i, server.String() + ": bad address");
    const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return TryFailed(id, i, ErrnoText(errno));
    job->tries[i].fd = fd;
    job->tries[i].id = FreshID();
    // Works on a copy, as each try needs its own ID and Finish builds the failure reply from the
    // untouched query.
    Bytes q = job->query;
    SetID(q, job->tries[i].id);
    // Connecting a UDP socket sends nothing, but it limits receiving to this server and lets a
    // refusal come back as an error from recv. An answer that arrives before Watch isn't lost,
    // since epoll reports a socket for as long as it is readable.
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || send(fd, q.data(), q.size(), 0) < 0)
      return TryFailed(id, i, "dial " + server.String() + ": " + ErrnoText(errno));
    loop.Watch(fd, EPOLLIN, [this, id, i](uint32_t) { ReadTry(id, i); });
  }

  void ReadTry(uint64_t id, size_t i) {
    static thread_local std::vector<uint8_t> buf(65535);
    for (;;) {
      Job* job = Find(id);
      if (!job || job->tries[i].fd < 0) return;
      const ssize_t n = recv(job->tries[i].fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        // Refused by the host (nothing listens there): a failed try.
        return TryFailed(id, i, "read " + job->servers[i].String() + ": " + ErrnoText(errno));
      }
      View m(buf.data(), static_cast<size_t>(n));
      // Needs the full 12-byte header, the ID of this try, the response bit and the same question.
      // Anything else is skipped and the try goes on waiting, so a stray packet can't use it up.
      if (m.size() < 12 || ID(m) != job->tries[i].id || !(m[2] & 0x80) || !sameQuestion(m, job->q)) continue;
      const uint16_t rc = RCode(m);
      if (rc == kServFail || rc == kRefused) return TryFailed(id, i, job->servers[i].String() + " couldn't answer");
      // Servers before the winner still waiting lost to it: slow for a while.
      std::vector<AddrPort> losers;
      // Servers that failed outright aren't counted as slow. If server 2 answers after 0 failed
      // and 1 stayed silent, 1 alone is marked.
      for (size_t j = 0; j < i; ++j)
        if (!job->failed[j]) losers.push_back(job->servers[j]);
      if (!losers.empty()) res.markSlow(losers);
      return Finish(id, true, Bytes(m.begin(), m.end()), "");
    }
  }

  void TryFailed(uint64_t id, size_t i, const std::string& err) {
    Job* job = Find(id);
    if (!job) return;
    if (job->tries[i].fd >= 0) {
      loop.Unwatch(job->tries[i].fd);
      close(job->tries[i].fd);
      job->tries[i].fd = -1;
    }
    if (!job->failed[i]) {
      job->failed[i] = 1;
      job->nfailed++;
    }
    job->lastErr = err;
    if (job->nfailed == job->servers.size()) return Finish(id, false, {}, err);
    // Every started try has failed and servers remain, so waiting for the hedge is pointless. With
    // two started and one failed, the other may still answer and the timer stays. The hedge is
    // cancelled, or it would start yet another server too early.
    if (job->nfailed == job->started && job->started < job->servers.size()) {
      loop.Cancel(job->hedge);
      job->hedge = 0;
      // Posted rather than called, so a row of failing servers doesn't nest StartNext, OpenTry and
      // TryFailed ever deeper.
      loop.Post([this, id] { StartNext(id); });
    }
  }

  // ---- TCP: one server after another

  void StartTCP(uint64_t id) {
    Job* job = Find(id);
    if (!job) return;
    const AddrPort& server = job->servers[job->tidx];
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(server, ss, len)) return TCPFailed(id, server.String() + ": bad address");
    job->tfd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (job->tfd < 0) return TCPFailed(id, ErrnoText(errno));
    job->connected = false;
    job->in.clear();
    job->tid = FreshID();
    job->out.clear();
    // DNS over TCP puts a two-byte length before the message, high byte first: 300 bytes give 1
    // and 44. The message therefore starts at index 2, which is where the fresh ID goes below.
    job->out.push_back(static_cast<uint8_t>(job->query.size() >> 8));
    job->out.push_back(static_cast<uint8_t>(job->query.size()));
    job->out.insert(job->out.end(), job->query.begin(), job->query.end());
    job->out[2] = static_cast<uint8_t>(job->tid >> 8);
    job->out[3] = static_cast<uint8_t>(job->tid);
    job->outOff = 0;
    if (connect(job->tfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
      return TCPFailed(id, "dial tcp " + server.String() + ": " + ErrnoText(errno));
    const auto left = job->deadline - Loop::Clock::now();
    // A server gets 2 seconds to connect, or what is left of the job's time if that is less, so
    // that one dead server doesn't use up the others' share.
    job->connectTimer = loop.After(std::min<Loop::Clock::duration>(left, std::chrono::seconds(2)), [this, id] {
      if (Job* j = Find(id); j && !j->connected) TCPFailed(id, "dial tcp: i/o timeout");
    });
    loop.Watch(job->tfd, EPOLLOUT | EPOLLIN, [this, id](uint32_t ev) { TCPStep(id, ev); });
  }

  void TCPStep(uint64_t id, uint32_t ev) {
    Job* job = Find(id);
    if (!job) return;
    const std::string who = job->servers[job->tidx].String();
    if (!job->connected) {
      int soerr = 0;
      socklen_t l = sizeof soerr;
      // A connect that was still in progress reports its outcome through SO_ERROR once the socket
      // turns ready.
      getsockopt(job->tfd, SOL_SOCKET, SO_ERROR, &soerr, &l);
      if (soerr != 0) return TCPFailed(id, "dial tcp " + who + ": " + ErrnoText(soerr));
      if (!(ev & (EPOLLOUT | EPOLLIN))) return;
      job->connected = true;
      loop.Cancel(job->connectTimer);
    }
    while (job->outOff < job->out.size()) {
      const ssize_t n = send(job->tfd, job->out.data() + job->outOff, job->out.size() - job->outOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;
        return TCPFailed(id, "write " + who + ": " + ErrnoText(errno));
      }
      job->outOff += static_cast<size_t>(n);
      // Once all is sent, waiting for EPOLLOUT has to stop, or the writable socket would wake the
      // loop without pause. This replaces the callback that is running now, which the loop keeps
      // alive with its own reference.
      if (job->outOff == job->out.size()) loop.Watch(job->tfd, EPOLLIN, [this, id](uint32_t e) { TCPStep(id, e); });
    }
    uint8_t buf[8192];
    for (;;) {
      const ssize_t n = recv(job->tfd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN) return;
        return TCPFailed(id, "read " + who + ": " + ErrnoText(errno));
      }
      if (n == 0) return TCPFailed(id, "read " + who + ": EOF");
      job->in.insert(job->in.end(), buf, buf + n);
      if (job->in.size() >= 2) {
        const size_t want = static_cast<size_t>(job->in[0] << 8 | job->in[1]);
        // An answer may arrive in pieces. Prefix bytes 1 and 44 mean 300, so nothing is parsed
        // until 302 bytes are in.
        if (job->in.size() >= 2 + want) {
          View m(job->in.data() + 2, want);
          if (m.size() <= 11 || ID(m) != job->tid || !sameQuestion(m, job->q))
            return TCPFailed(id, who + " sent an answer to something else");
          return Finish(id, true, Bytes(m.begin(), m.end()), "");
        }
      }
    }
  }

  void TCPFailed(uint64_t id, const std::string& err) {
    Job* job = Find(id);
    if (!job) return;
    if (job->tfd >= 0) {
      loop.Unwatch(job->tfd);
      close(job->tfd);
      job->tfd = -1;
    }
    // The timer knows just the job's id; left running, it would end the attempt on the next
    // server.
    loop.Cancel(job->connectTimer);
    job->lastErr = err;
    // Gives up after the last server or past the deadline. Otherwise the next one is started by a
    // post, so that failures don't nest.
    if (job->tidx + 1 >= job->servers.size() || Loop::Clock::now() >= job->deadline) return Finish(id, false, {}, err);
    job->tidx++;
    loop.Post([this, id] { StartTCP(id); });
  }
};

// ------------------------------------------------------------------ resolver

Resolver::Resolver(std::string self) : Self(CanonicalIP(self)) {
  // Empty settings are stored before anything else, because forward uses the loaded upstreams
  // without a null check.
  allow_.store(std::make_shared<const std::vector<std::string>>());
  upstreams_.store(std::make_shared<const Upstreams>());
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, Self.c_str(), &a4) == 1)
    selfBytes_.assign(reinterpret_cast<uint8_t*>(&a4), reinterpret_cast<uint8_t*>(&a4) + 4);
  else if (inet_pton(AF_INET6, Self.c_str(), &a6) == 1)
    selfBytes_.assign(a6.s6_addr, a6.s6_addr + 16);
  ex_ = std::make_unique<Exchanger>(*this);
}

// The loop thread ends first, as its jobs use the resolver's other members.
Resolver::~Resolver() { ex_->loop.Stop(); }

void Resolver::SetAllow(std::vector<std::string> names) {
  allow_.store(std::make_shared<const std::vector<std::string>>(std::move(names)));
}

void Resolver::SetUpstreams(const std::vector<AddrPort>& def, const std::vector<DomainServers>& byDomain) {
  const auto clean = [&](const std::vector<AddrPort>& in) {
    std::vector<AddrPort> out;
    for (AddrPort a : in) {
      std::string zone = a.zone;
      a.ip = CanonicalIP(a.ip, &zone);
      // The zone may come inside the address text or in its own field. CanonicalIP clears it when
      // the text has none, so the field's value is put back here, for IPv6 only.
      if (!a.zone.empty() && zone.empty() && a.v6()) zone = a.zone;
      a.zone = a.v6() ? zone : "";
      // The resolver's own address would send queries back to itself, and the unspecified
      // addresses are no usable target either.
      if (a.ip.empty() || a.ip == Self || a.ip == "0.0.0.0" || a.ip == "::") continue;
      if (std::find(out.begin(), out.end(), a) != out.end()) continue;
      out.push_back(std::move(a));
    }
    return out;
  };
  auto up = std::make_shared<Upstreams>();
  up->Default = clean(def);
  for (const auto& d : byDomain) {
    auto servers = clean(d.Servers);
    // A domain left without servers is not stored, so its names fall back to a shorter suffix or
    // the defaults.
    if (!servers.empty()) up->ByDomain.push_back({d.Suffix, std::move(servers)});
  }
  // Marks for slow servers survive when the same settings are stored again and are dropped when
  // they change.
  if (auto old = upstreams_.load(); old && !old->Equal(*up)) slow_.lock()->clear();
  upstreams_.store(std::move(up));
}

Decision Resolver::Decide(std::string_view name) const {
  const auto allow = allow_.load();
  const auto set = set_.load();
  const int64_t pause = paused_.load();
  // The policy holds raw pointers into the two snapshots, so these locals must outlive the call. A
  // pause counts while its end lies ahead: with an end of 1000 it holds at 999 and is over at
  // 1000.
  Policy p{on_.load(), pause != 0 && pause > Now().UnixSec(), allow.get(), set.get()};
  return DecideWith(p, name);
}

void Resolver::Handle(const ContextPtr& ctx, View query, bool tcp, Reply done) {
  const auto allow = allow_.load();
  const auto set = set_.load();
  const int64_t pause = paused_.load();
  Policy p{on_.load(), pause != 0 && pause > Now().UnixSec(), allow.get(), set.get()};
  Local l = Answer(query, p, selfBytes_);
  switch (l.kind) {
    case Local::Silent:
      return done({});
    case Local::Answer:
      return done(std::move(l.answer));
    case Local::Blocked: {
      // A name can be in several categories, and the lowest set bit is the one counted: mask 6 is
      // binary 110, which gives bit 1.
      const Category* c = CategoryOfBit(std::countr_zero(static_cast<unsigned>(l.decision.mask)));
      stats.Block(l.q.Name, l.decision.listed, c ? c->ID : "");
      return done(std::move(l.answer));
    }
    case Local::Forward:
      return forward(ctx, Bytes(query.begin(), query.end()), l.q, tcp, std::move(done));
  }
}

std::vector<AddrPort> Resolver::order(const std::vector<AddrPort>& servers) {
  auto slow = slow_.lock();
  if (slow->empty()) return servers;
  const Time now = Now();
  std::vector<AddrPort> fast, late;
  // Slow servers move to the back in their old order and aren't removed, so they still serve when
  // the rest fail: with A slow, A B C becomes B C A. A mark that has run out is deleted when its
  // server is next looked at.
  for (const auto& s : servers) {
    auto it = slow->find(s.String());
    if (it != slow->end() && it->second.After(now)) {
      late.push_back(s);
      continue;
    }
    if (it != slow->end()) slow->erase(it);
    fast.push_back(s);
  }
  fast.insert(fast.end(), late.begin(), late.end());
  return fast;
}

void Resolver::markSlow(const std::vector<AddrPort>& servers) {
  const Time until = Now().Add(std::chrono::minutes(10));
  auto slow = slow_.lock();
  for (const auto& s : servers) (*slow)[s.String()] = until;
}

void Resolver::forward(const ContextPtr& ctx, Bytes query, const Question& q, bool tcp, Reply done) {
  const auto ups = upstreams_.load();
  const auto parts = ups->forParts(q.Name);
  std::vector<AddrPort> servers = order(parts.domain);
  // The two parts are ordered separately, so even a slow server set for the domain comes before
  // the default ones.
  for (auto& s : order(parts.rest)) servers.push_back(std::move(s));
  if (servers.empty()) {
    stats.Forwarded({}, false);
    return done(reply(query, kServFail, {}, 0, q));
  }
  auto job = std::make_unique<Exchanger::Job>();
  job->query = std::move(query);
  job->q = q;
  job->tcp = tcp;
  job->servers = std::move(servers);
  job->done = std::move(done);
  // Start uses the context without a check, so a caller that has none gets one that is never
  // ended.
  job->ctx = ctx ? ctx : std::make_shared<Context>();
  Exchanger* ex = ex_.get();
  // std::function needs a copyable callable, which a captured unique_ptr would prevent. A
  // shared_ptr carries the job across, and its contents move into a new unique_ptr on the loop
  // thread.
  ex->loop.Post([ex, j = std::shared_ptr<Exchanger::Job>(job.release())]() mutable {
    ex->Start(std::unique_ptr<Exchanger::Job>(new Exchanger::Job(std::move(*j))));
  });
}

}  // namespace qvl::virozurav
