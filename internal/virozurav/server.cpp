/*
 * Answers DNS queries over UDP and TCP on one address, with sockets and connections owned by a
 * single epoll loop. A query takes a token, goes to the handler and returns through a callback
 * that moves the answer to the loop thread, writes it and gives the token back. Both protocols
 * share the tokens: a UDP query that finds none is refused at once, a TCP one queues. Stop closes
 * the listeners first, then waits a limited time for work in progress. The remaining functions
 * test a listener with a real query and manage extra loopback addresses.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "platform/platform.h"
#include "virozurav/internal.h"
#include "virozurav/loop.h"

namespace qvl::virozurav {

using namespace detail;

namespace {

constexpr int kTokens = 256;
constexpr int kMaxTCPQueries = 32;
// Counted from the accept or from the last answer fully written. It keeps running while the
// handler works, so it also bounds how long a connection waits for its answer.
constexpr auto kTCPIdle = std::chrono::seconds(10);
// A connection that reached its query limit is shut for writing and its
// further input read away for this long before it is closed: closing with
// unread input sends a reset, and a reset can make the client's kernel drop
// answers it has received but the client has not read yet.
constexpr auto kTCPLinger = std::chrono::seconds(2);

bool ToSockaddr(std::string_view ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  AddrPort a;
  a.ip = CanonicalIP(ip, &a.zone);
  a.port = port;
  return !a.ip.empty() && detail::ToSockaddr(a, ss, len);
}

// Whatever is not AF_INET is read as IPv6, so callers must pass one of these two families. The
// zone stays empty.
AddrPort FromSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  AddrPort a;
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    a.port = ntohs(s4->sin_port);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    a.port = ntohs(s6->sin6_port);
  }
  a.ip = buf;
  return a;
}

}  // namespace

// Everything the listener's loop owns. Answers that arrive later hold it
// alive, so a late answer after Stop finds a quiet core, never freed memory.
struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Handler handle;
  Loop loop{"virozurav listener"};
  ContextPtr ctx = std::make_shared<Context>();
  int udp = -1, tcp = -1;
  AddrPort at;
  int tokens = kTokens;  // loop thread only

  // One TCP client. busy lasts from taking a query out of the input until its answer is queued;
  // waiting means busy but still without a token; closing means the query limit was reached and
  // input is thrown away. outOff counts the bytes of out already sent.
  struct Conn {
    int fd = -1;
    Bytes in, out;
    size_t outOff = 0;
    int answered = 0;
    bool busy = false, waiting = false, closing = false;
    uint64_t timer = 0;
  };
  // Keyed by a running number, not the descriptor: the kernel reuses descriptors, so a late answer
  // or timer could otherwise hit a stranger's connection.
  std::unordered_map<uint64_t, Conn> conns;
  // May hold ids of connections closed since they queued; Release skips those.
  std::deque<uint64_t> tcpWaiting;
  uint64_t nextConn = 0;

  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;  // queries and connections in progress

  // A UDP query counts from its token to its answer, a TCP connection from accept to close. Stop
  // sleeps on cv until the sum is zero.
  void Busy(int d) {
    std::lock_guard l(mu);
    inflight += d;
    if (inflight == 0) cv.notify_all();
  }

  // A token is free again: the first waiting connection gets it.
  void Release() {
    // The token passes straight to the waiting connection without touching the counter: with
    // tokens at 0 and one connection queued, tokens stays 0 and that query runs.
    while (!tcpWaiting.empty()) {
      const uint64_t id = tcpWaiting.front();
      tcpWaiting.pop_front();
      auto it = conns.find(id);
      if (it == conns.end() || !it->second.waiting) continue;
      it->second.waiting = false;
      RunTCP(id);
      return;
    }
    ++tokens;
  }

  // ---- UDP

  void ReadUDP() {
    static thread_local std::vector<uint8_t> buf(4096);
    // At most 64 datagrams a turn, so a burst of UDP leaves the loop time for connections and
    // timers.
    for (int i = 0; i < 64 && udp >= 0; ++i) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      // MSG_TRUNC makes recvfrom return the datagram's full length, which can exceed the buffer.
      // For 5000 bytes n is 5000, and the view below is cut to the 4096 really stored.
      const ssize_t n = recvfrom(udp, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n < 0) return;  // EAGAIN, or nothing to do but read again
      View q(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size()));
      if (tokens == 0) {
        Bytes r = refuseWith(q, kServFail);
        if (!r.empty()) sendto(udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
        continue;
      }
      --tokens;
      Busy(1);
      // Worked out now because q points into the shared buffer, which the next datagram overwrites
      // before a late answer arrives.
      const bool edns = hasEDNS(q);
      // The first to set this flag gives back the token and the count. Without it a handler that
      // replies twice, or replies and then throws, would return them twice.
      auto claimed = std::make_shared<std::atomic<bool>>(false);
      auto self = shared_from_this();
      Reply done = [self, claimed, peer, plen, edns](Bytes answer) {
        if (claimed->exchange(true)) return;
        auto finish = [self, peer, plen, edns, answer = std::move(answer)]() mutable {
          // After Stop has closed the socket the answer is dropped, but the token and the count
          // still go back, or Stop would wait in vain.
          if (!answer.empty() && self->udp >= 0) {
            // A client without EDNS accepts at most 512 bytes over UDP: a 700-byte answer goes out
            // truncated, which tells it to ask again over TCP.
            if (answer.size() > 512 && !edns) answer = truncate(answer);
            sendto(self->udp, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&peer), plen);
          }
          self->Release();
          self->Busy(-1);
        };
        // Sockets, tokens and connections belong to the loop thread, so an answer from another
        // thread is posted there.
        if (self->loop.InLoop())
          finish();
        else
          self->loop.Post(std::move(finish));
      };
      try {
        handle(ctx, q, false, done);
      } catch (...) {
        // The handler's failure loses its query only.
        if (!claimed->exchange(true)) {
          Release();
          Busy(-1);
        }
      }
    }
  }

  // ---- TCP

  void Accept() {
    for (;;) {
      const int fd = accept4(tcp, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || tcp < 0) return;
        // Out of descriptors or the like: try again a little later.
        const int l = tcp;
        // The connection that could not be accepted stays in the queue and keeps the listener
        // readable, so a watch left on could wake the loop again and again.
        loop.Unwatch(l);
        loop.After(std::chrono::milliseconds(20), [this, l] {
          // The listener may have been closed within the 20 ms, and its number may by then belong
          // to something else.
          if (tcp == l) loop.Watch(l, EPOLLIN, [this](uint32_t) { Accept(); });
        });
        return;
      }
      const uint64_t id = ++nextConn;
      Conn& c = conns[id];
      c.fd = fd;
      Busy(1);
      Arm(id);
      loop.Watch(fd, EPOLLIN, [this, id](uint32_t ev) { ConnStep(id, ev); });
    }
  }

  // Restarts the idle timer. The id must exist, since conns[id] would otherwise create an empty
  // connection.
  void Arm(uint64_t id) {
    Conn& c = conns[id];
    loop.Cancel(c.timer);
    c.timer = loop.After(kTCPIdle, [this, id] { CloseConn(id); });
  }

  // Does nothing for an id already gone, so timers and late events may call it freely. The watch
  // goes before the descriptor is closed, as the number can be reused at once. A query still with
  // the handler keeps its token until AnsweredTCP.
  void CloseConn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    loop.Unwatch(it->second.fd);
    close(it->second.fd);
    loop.Cancel(it->second.timer);
    conns.erase(it);
    Busy(-1);
  }

  // Ends a connection after its last answer has been written. Queries the client sent ahead are
  // dropped. Further input does not restart the timer, so the client gets two seconds in total.
  void Linger(uint64_t id) {
    Conn& c = conns[id];
    c.closing = true;
    c.in.clear();
    shutdown(c.fd, SHUT_WR);
    loop.Cancel(c.timer);
    c.timer = loop.After(kTCPLinger, [this, id] { CloseConn(id); });
    loop.Watch(c.fd, EPOLLIN, [this, id](uint32_t ev) { ConnStep(id, ev); });
    Discard(id);
  }

  // Reads and drops what a lingering connection still sends, up to its end.
  void Discard(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    uint8_t buf[4096];
    for (int i = 0; i < 16; ++i) {  // the loop comes back for more; others get their turn
      const ssize_t n = recv(it->second.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The client has finished or the connection failed, so there is no reason to wait for the
      // timer.
      return CloseConn(id);
    }
  }

  void ConnStep(uint64_t id, uint32_t ev) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (ev & EPOLLOUT) {
      // False means the connection was closed or is lingering; c may then refer to an erased entry
      // and must not be touched.
      if (!Flush(id)) return;
    }
    if (!(ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    if (c.closing) return Discard(id);
    if (c.busy || c.answered >= kMaxTCPQueries) {
      // Leave what comes next in the socket until this answer is out.
      if (ev & (EPOLLHUP | EPOLLERR)) CloseConn(id);
      return;
    }
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return CloseConn(id);
      }
      if (n == 0) return CloseConn(id);
      c.in.insert(c.in.end(), buf, buf + n);
      // 65537 bytes are a length prefix and the largest message, so past that a whole query is
      // certainly in. The rest stays in the socket.
      if (c.in.size() > 2 + 65535) break;
    }
    NextQuery(id);
  }

  // Starts the next complete query, one at a time per connection, so answers leave in the order of
  // the questions. An incomplete one stays in the buffer for later reads.
  void NextQuery(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (c.busy || c.in.size() < 2) return;
    // The length comes high byte first: 0x01 0x2C is 300, so 302 bytes must be there before the
    // query can run.
    const size_t len = static_cast<size_t>(c.in[0] << 8 | c.in[1]);
    if (len == 0) return CloseConn(id);
    if (c.in.size() < 2 + len) return;
    c.busy = true;
    loop.Watch(c.fd, EPOLLOUT, [this, id](uint32_t ev) { ConnStep(id, ev); });  // stop reading meanwhile
    if (tokens > 0) {
      --tokens;
      RunTCP(id);
    } else {
      // The message stays in c.in until Release finds a token and calls RunTCP.
      c.waiting = true;
      tcpWaiting.push_back(id);
    }
  }

  // The caller has already taken a token for this call; each way out either gives it back or
  // leaves that to AnsweredTCP.
  void RunTCP(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return Release();
    Conn& c = it->second;
    const size_t len = static_cast<size_t>(c.in[0] << 8 | c.in[1]);
    Bytes msg(c.in.begin() + 2, c.in.begin() + 2 + static_cast<ptrdiff_t>(len));
    // Bytes after this message belong to queries sent ahead, and NextQuery needs them at the
    // front.
    c.in.erase(c.in.begin(), c.in.begin() + 2 + static_cast<ptrdiff_t>(len));
    // Stop has begun: a queued query is not started any more.
    if (ctx->Ended()) {
      Release();
      return CloseConn(id);
    }
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    Reply done = [self, claimed, id](Bytes answer) {
      if (claimed->exchange(true)) return;
      auto finish = [self, id, answer = std::move(answer)]() mutable { self->AnsweredTCP(id, std::move(answer)); };
      if (self->loop.InLoop())
        finish();
      else
        self->loop.Post(std::move(finish));
    };
    try {
      // A handler that replies at once runs AnsweredTCP, and perhaps the next query, before this
      // call returns. The connection may be gone by then, so c is not used below.
      handle(ctx, msg, true, done);
    } catch (...) {
      if (!claimed->exchange(true)) AnsweredTCP(id, {});
    }
  }

  // The token is returned first, even if the connection closed meanwhile. An empty answer closes
  // the connection.
  void AnsweredTCP(uint64_t id, Bytes answer) {
    Release();
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (answer.empty()) return CloseConn(id);
    // The length prefix, high byte first: 300 bytes give 1 and 44.
    c.out.push_back(static_cast<uint8_t>(answer.size() >> 8));
    c.out.push_back(static_cast<uint8_t>(answer.size()));
    c.out.insert(c.out.end(), answer.begin(), answer.end());
    // Must come before Flush, which goes on to the next query only when busy is false.
    c.busy = false;
    c.answered++;
    Flush(id);
  }

  // Writes what is waiting; false when the connection went away or is ending.
  bool Flush(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    Conn& c = it->second;
    while (c.outOff < c.out.size()) {
      // With MSG_NOSIGNAL a client that has hung up gives an error here instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          loop.Watch(c.fd, EPOLLOUT, [this, id](uint32_t ev) { ConnStep(id, ev); });
          return true;
        }
        CloseConn(id);
        return false;
      }
      c.outOff += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outOff = 0;
    // The handler still has a query, so neither reading nor the idle timer starts again yet.
    if (c.busy) return true;
    if (c.answered >= kMaxTCPQueries) {
      Linger(id);
      return false;
    }
    Arm(id);
    loop.Watch(c.fd, EPOLLIN, [this, id](uint32_t ev) { ConnStep(id, ev); });
    // Input already buffered raises no new event, so a query sent ahead would lie there unless
    // looked for here.
    NextQuery(id);
    return conns.contains(id);
  }

  // Setting the descriptors to -1 tells late UDP answers and the accept retry that they are
  // closed, and makes a second call harmless.
  void CloseListeners() {
    if (udp >= 0) {
      loop.Unwatch(udp);
      close(udp);
      udp = -1;
    }
    if (tcp >= 0) {
      loop.Unwatch(tcp);
      close(tcp);
      tcp = -1;
    }
  }
};

Server::Server(std::string addr, uint16_t port, Handler handle)
    : addr_(std::move(addr)), port_(port), handle_(std::move(handle)) {}

Server::~Server() { Stop(); }

// Succeeds at once when already running. UDP must bind; if TCP fails, the server runs with UDP
// alone.
Status Server::Start() {
  std::lock_guard l(mu_);
  if (core_) return Ok();
  if (auto st = PrepareAddr(addr_); !st) return st;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(addr_, port_, ss, len)) return Fail("listen udp " + addr_ + ": not an address");
  const std::string where = (ss.ss_family == AF_INET6 ? "[" + addr_ + "]" : addr_) + ":" + std::to_string(port_);
  const int udp = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) return Fail(Error::Wrapping("listen udp " + where + ": " + Error::Errno(errno).Text(), Error::Errno(errno)));
  if (bind(udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    close(udp);
    return Fail(Error::Wrapping("listen udp " + where + ": bind: " + Error::Errno(e).Text(), Error::Errno(e)));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &blen);
  // With port 0 the kernel picks one. It is read back so that TCP binds the same number: if UDP
  // got 40123, TCP asks for 40123 too.
  const AddrPort at = FromSockaddr(bound);

  int tcp = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  std::string tcpErr;
  if (tcp >= 0) setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(at.port);
  else
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(at.port);
  if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(tcp, 1024) != 0) {
    tcpErr = "listen tcp " + at.String() + ": " + Error::Errno(errno).Text();
    if (tcp >= 0) close(tcp);
    tcp = -1;
    if (Logf) Logf("virozurav: no DNS over TCP (" + tcpErr + "); UDP only");
  }

  auto core = std::make_shared<Core>();
  core->handle = handle_;
  core->udp = udp;
  core->tcp = tcp;
  core->at = at;
  // A plain pointer on purpose: the loop is part of the core, so a shared pointer kept in its
  // callbacks would keep the core alive for good.
  Core* c = core.get();
  core->loop.Post([c] {
    c->loop.Watch(c->udp, EPOLLIN, [c](uint32_t) { c->ReadUDP(); });
    if (c->tcp >= 0) c->loop.Watch(c->tcp, EPOLLIN, [c](uint32_t) { c->Accept(); });
  });
  core_ = std::move(core);
  return Ok();
}

// Gives the port really bound, not the one asked for; empty when stopped.
std::optional<AddrPort> Server::Addr() const {
  std::lock_guard l(const_cast<std::mutex&>(mu_));
  if (!core_) return std::nullopt;
  return core_->at;
}

void Server::Stop() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard l(mu_);
    // Taken out under the lock, so a second Stop finds nothing and the wait below does not block
    // Addr.
    core = std::move(core_);
  }
  if (!core) return;
  core->ctx->End();
  Core* c = core.get();
  core->loop.Post([c] { c->CloseListeners(); });
  {
    std::unique_lock l(core->mu);
    // Open TCP connections count as well, so this can last the whole of StopWait.
    core->cv.wait_for(l, StopWait, [&] { return core->inflight == 0; });
  }
  core->loop.Post([c] {
    // CloseConn erases from the map, so the ids are collected before any is closed.
    std::vector<uint64_t> ids;
    for (auto& [id, _] : c->conns) ids.push_back(id);
    for (auto id : ids) c->CloseConn(id);
  });
  // The loop's thread can't join itself: a Stop from a handler only asks.
  core->loop.Stop();
  // Closes what is still open if the posted tasks did not get to run.
  if (c->udp >= 0 || c->tcp >= 0) c->CloseListeners();
  for (auto& [_, conn] : c->conns) close(conn.fd);
  c->conns.clear();
}

// ------------------------------------------------------------------ probe

Status Probe(std::string_view addrPort, std::chrono::milliseconds limit) {
  auto a = ParseAddrPort(addrPort);
  if (!a) return Fail("dial udp " + std::string(addrPort) + ": not an address and port");
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(a->ip, a->port, ss, len)) return Fail("dial udp " + std::string(addrPort) + ": not an address");
  const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno(errno));
  File owner(fd, "probe");
  // A DNS header with id 0x3C51, recursion desired and one question. The same id is looked for in
  // the reply.
  Bytes q = {0x3C, 0x51, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Writes each label as its length and its bytes: "a.bc" becomes 1 a 2 b c. The zero appended
  // afterwards ends the name, followed by type A and class IN.
  for (std::string_view rest = SelfCheckName; !rest.empty();) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  // Connecting the socket makes the kernel pass on only datagrams from this address and port.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || send(fd, q.data(), q.size(), 0) < 0)
    return Fail("write udp " + a->String() + ": " + Error::Errno(errno).Text());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buf[512];
  for (;;) {
    // Worked out anew each round, so stray datagrams cannot stretch the limit. Zero must return
    // here, because a zero SO_RCVTIMEO means waiting without end.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("read udp " + a->String() + ": i/o timeout");
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read udp " + a->String() + ": i/o timeout");
      return Fail("read udp " + a->String() + ": " + Error::Errno(errno).Text());
    }
    // Too short, another id or not a response: keep listening until the deadline.
    if (n < 12 || buf[0] != 0x3C || buf[1] != 0x51 || !(buf[2] & 0x80)) continue;
    // Success takes response code 0 and at least one answer record; a refusal or an empty reply
    // fails.
    if ((buf[3] & 0x0F) == 0 && (buf[6] != 0 || buf[7] != 0)) return Ok();
    return Fail("an answer that isn't VirOzurav's");
  }
}

// ------------------------------------------------------------------ loopback address

namespace {

bool NeedsAlias(std::string_view ip) {
  in_addr a{};
  const std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  const uint32_t h = ntohl(a.s_addr);
  return (h >> 24) == 127 && h != 0x7F000001;
}

bool onLoopback(std::string_view ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || platform::kLoopback != i->ifa_name) continue;
    // Interfaces also list link-layer addresses, which FromSockaddr would misread as IPv6.
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    found = FromSockaddr(*reinterpret_cast<const sockaddr_storage*>(i->ifa_addr)).ip == CanonicalIP(ip);
  }
  freeifaddrs(list);
  return found;
}

// Runs `ip` on the loopback interface: its words and output, trimmed.
std::pair<bool, std::string> ipAddr(const std::string& verb, std::string_view ip) {
  auto out = Run(Command{.argv = {platform::Program("/usr/sbin/ip"), "addr", verb, std::string(ip) + "/32", "dev",
                                  std::string(platform::kLoopback)},
                         .timeout = std::chrono::seconds(5)});
  if (!out) return {false, out.error().Text()};
  std::string text(TrimSpace(out->out + out->err));
  if (out->Success()) return {true, text};
  // A command that failed without a word still gets a reason for the error message.
  if (text.empty()) text = out->timed_out ? "signal: killed" : "exit status " + std::to_string(out->exit_code);
  return {false, text};
}

}  // namespace

// Adds the address only when it is missing, so repeated starts are fine.
Status PrepareAddr(std::string_view ip) {
  if (!NeedsAlias(ip) || onLoopback(ip)) return Ok();
  auto [ok, text] = ipAddr("add", ip);
  if (!ok) return Fail("adding " + std::string(ip) + " to the loopback interface: " + text);
  return Ok();
}

// True when the address was taken off, false when there was nothing to do.
Result<bool> ReleaseAddr(std::string_view ip) {
  if (!NeedsAlias(ip) || !onLoopback(ip)) return false;
  auto [ok, text] = ipAddr("del", ip);
  if (!ok) return Fail("taking " + std::string(ip) + " off the loopback interface: " + text);
  return true;
}

}  // namespace qvl::virozurav
