// The address cache, the one HTTP request of the web channels and the
// e-mail sender, all over libcurl; every connection is made by the cache's
// dialler while TLS checks the real host name.

#include "notify/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/curlx.h"
#include "base/text.h"
#include "notify/internal.h"

namespace qvl::notify {

using curlx::EasyFree;
using curlx::UrlFree;
using curlx::ListFree;
using curlx::CurlString;

using namespace detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Sends one HTTP request or one mail through libcurl, with name look-up and TCP connecting taken
// out of curl's hands. doRequest and sendMail ask DialCache for addresses, put them in a Dialer
// and let connectVia install the callbacks; during the transfer openSocket walks those addresses
// with dialAddrs and gives curl a connected socket. The look-up goes first because the Dialer and
// curl's resolve entry are both built from its answer. The cache map is the state shared between
// senders, guarded by a mutex that is not held during a look-up.
constexpr milliseconds kLookup{2000}, kRefreshLookup{5000}, kDialEach{8000};
// kExchange covers a whole request with its redirects, while kHandshake limits connecting within
// each single transfer.
constexpr milliseconds kHandshake{10000}, kExchange{20000}, kMailDefault{30000};
constexpr int kMaxRedirects = 10;
// Bytes of an answer kept for the error text; onBody stops the transfer once more than this
// arrives.
constexpr size_t kErrBody = 512;

// inet_pton needs a terminated string, hence the copy. It rejects brackets, so "::1" counts as a
// literal and "[::1]" doesn't; callers strip them first.
bool ipLiteral(std::string_view host) {
  const std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The time left before the context's deadline, capped at `cap`; zero or less
// when it has passed.
milliseconds leftOf(const Context& ctx, milliseconds cap) {
  if (!ctx.Deadline) return cap;
  // Rounded up, so 0.4 ms left counts as 1 ms and not as the zero that callers treat as expired.
  return std::min(cap, std::chrono::ceil<milliseconds>(*ctx.Deadline - Clock::now()));
}

// One look-up in flight. The resolver works in the background with pointers to cb, name and hints,
// so the record lives on the heap and must not move or be copied while the request runs.
struct Pending {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

// Starts an asynchronous look-up and waits for it at most `timeout`, which a plain getaddrinfo
// can't promise. Gives the addresses as text in the resolver's order, without repeats; the list
// can be empty if no IPv4 or IPv6 entry came back.
Result<std::vector<std::string>> realLookup(std::string_view host, milliseconds timeout) {
  auto p = std::make_unique<Pending>();
  p->name = std::string(host);
  // Without a socket type the resolver would list each address once per type.
  p->hints.ai_socktype = SOCK_STREAM;
  p->cb.ar_name = p->name.c_str();
  p->cb.ar_request = &p->hints;
  gaicb* list[] = {&p->cb};
  const std::string what = "lookup " + p->name + ": ";
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return Fail(what + gai_strerror(rc));
  const auto end = Clock::now() + timeout;
  int rc = EAI_INPROGRESS;
  // gai_suspend may return early, for instance on a signal, so its result is ignored and the loop
  // trusts only gai_error and the clock.
  while ((rc = gai_error(&p->cb)) == EAI_INPROGRESS) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    timespec ts{.tv_sec = static_cast<time_t>(left.count() / 1000000000),
                .tv_nsec = static_cast<long>(left.count() % 1000000000)};
    (void)gai_suspend(list, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // A look-up the resolver can no longer stop still writes into its
    // request: leave that small record to it rather than free it under it.
    if (gai_cancel(&p->cb) != EAI_CANCELED) (void)p.release();
    return Fail(what + "i/o timeout");
  }
  if (rc != 0) return Fail(what + (rc == EAI_NONAME ? std::string("no such host") : ToLower(gai_strerror(rc))));
  std::vector<std::string> out;
  for (addrinfo* ai = p->cb.ar_result; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // src is only a computed pointer until here; the family check comes before inet_ntop reads
    // through it.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && inet_ntop(ai->ai_family, src, buf, sizeof buf)) {
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
    }
  }
  freeaddrinfo(p->cb.ar_result);
  return out;
}

// "host:port" split; the host loses its brackets.
Status splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon divides host from port: "[::1]:443" gives "::1" and "443", while "::1:443"
  // leaves a bare host with colons and is refused as ambiguous.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("address " + std::string(addr) + ": missing port in address");
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return Fail("address " + std::string(addr) + ": too many colons in address");
  return Ok();
}

// Brackets an IPv6 host so that its own colons can't be taken for the port's: "::1" and "443"
// become "[::1]:443".
std::string joinHostPort(std::string_view host, std::string_view port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// A non-blocking TCP connection to the first address that answers.
Result<int> dialAddrs(const Context& ctx, const std::vector<std::string>& addrs, const std::string& port) {
  // What the caller sees for an empty list; otherwise each failed address overwrites it, so the
  // error returned is that of the last one tried.
  Error last = Error::New("no address to dial");
  for (const auto& a : addrs) {
    const std::string where = "dial tcp " + joinHostPort(a, port);
    sockaddr_storage ss{};
    socklen_t len = 0;
    int p = 0;
    // The whole text must be a number from 0 to 65535. A bad port would fail for every address, so
    // it ends the dial at once instead of moving on.
    if (auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535) {
      return Fail(where + ": invalid port");
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET, s4->sin_port = htons(static_cast<uint16_t>(p)), len = sizeof *s4;
    } else if (inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) == 1) {
      s6->sin6_family = AF_INET6, s6->sin6_port = htons(static_cast<uint16_t>(p)), len = sizeof *s6;
    } else {
      // An entry that isn't an IP address is skipped, so a bad cached value doesn't keep the later
      // ones from being tried.
      last = Error::New(where + ": not an IP address");
      continue;
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Error::Wrapping(where + ": " + Error::Errno(errno).Text(), Error::Errno(errno)));
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = errno;
    // A non-blocking connect normally reports EINPROGRESS and finishes later. err starts as
    // ETIMEDOUT and keeps that value if the loop ends with no answer from the socket.
    if (err == EINPROGRESS) {
      const auto end = Clock::now() + std::min(kDialEach, leftOf(ctx, kDialEach));
      err = ETIMEDOUT;
      while (Clock::now() < end && !ctx.Stop.stop_requested()) {
        pollfd pfd{fd, POLLOUT, 0};
        // Waits in slices of 100 ms, so a stop request is noticed soon even though the address may
        // have up to 8 s.
        if (poll(&pfd, 1, 100) > 0) {
          socklen_t sl = sizeof err;
          // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
          // connected.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &sl) != 0) err = errno;
          break;
        }
      }
      // A stop wins even over a connection that has just succeeded: the socket is closed below and
      // no further address is tried.
      if (ctx.Stop.stop_requested()) err = ECANCELED;
    }
    // The descriptor now belongs to the caller and is still non-blocking.
    if (err == 0) return fd;
    close(fd);
    last = Error::Wrapping(where + ": " + (err == ETIMEDOUT ? std::string("i/o timeout") : Error::Errno(err).Text()),
                           Error::Errno(err));
    if (err == ECANCELED) break;
  }
  return Fail(last);
}

// ---- libcurl plumbing ------------------------------------------------------

// What the socket callbacks need: the addresses to try, and what went wrong.
struct Dialer {
  // Borrowed, like the Dialer itself: libcurl holds a bare pointer to it, so both must live
  // through curl_easy_perform.
  const Context* ctx;
  std::vector<std::string> addrs;
  std::string port;
  // The dialler's own reason, kept here because the callback can only tell curl that it got no
  // socket; curlText reads it afterwards.
  std::optional<Error> err;
};

// Ignores the address curl proposes and tries the Dialer's whole list in one call. curl can't run
// its progress callback meanwhile, which is why dialAddrs watches the stop token itself.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* d = static_cast<Dialer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = dialAddrs(*d->ctx, d->addrs, d->port);
  if (!fd) {
    d->err = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// The socket from openSocket is connected already; this answer makes curl skip its own connect and
// go on to TLS or the protocol.
int connected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// A non-zero result aborts the transfer. Only the stop token is checked here; the deadline reaches
// curl as its total timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Stop.stop_requested() ? 1 : 0;
}

// The start of an answer. `cut` tells a transfer that onBody ended on purpose from a real write
// error, as curl reports the same code for both.
struct Sink {
  std::string body;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // The body never grows past kErrBody, so room can't wrap below zero. With 500 bytes held and 100
  // arriving, room is 12: 12 are kept, 12 is returned and cut is set.
  const size_t len = size * n, room = kErrBody - s->body.size();
  s->body.append(data, std::min(len, room));
  if (len <= room) return len;
  s->cut = true;
  return room;  // short: libcurl stops reading
}

// The part of the mail not yet handed to curl, as a view; the text behind it must outlive the
// transfer.
struct Source {
  std::string_view data;
};

// Hands over the next piece and shortens the view by it. Once the view is empty it returns 0,
// which curl takes as the end of the upload.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* s = static_cast<Source*>(user);
  const size_t len = std::min(size * n, s->data.size());
  std::memcpy(buf, s->data.data(), len);
  s->data.remove_prefix(len);
  return len;
}

// The connection settings every transfer shares: our own dialler for the
// host (curl never resolves a name), no proxy, the CA hook and the limits.
void connectVia(CURL* e, Dialer& d, const std::string& host, const std::string& port, curl_slist*& resolve,
                const Context& ctx, milliseconds total) {
  // Pins the name so that curl doesn't look it up. One address is enough, as openSocket tries the
  // full list anyway. Host "mail.test", port 465 and address "::1" give "mail.test:465:[::1]". The
  // list goes back through `resolve` because curl doesn't copy it: the caller must keep it during
  // the transfer and free it.
  if (!ipLiteral(host) && !d.addrs.empty()) {
    const std::string& a = d.addrs.front();
    resolve = curl_slist_append(resolve, fmt::format("{}:{}:{}", host, port,
                                                     a.find(':') != std::string::npos ? "[" + a + "]" : a)
                                             .c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &d);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, connected);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate match the name in the URL, which stays the real host name
  // whichever address was dialled.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!hooks::CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, hooks::CAFile.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(kHandshake, total).count()));
  // curl reads 0 as "no limit", so the value is held at 1 ms or more.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, total.count())));
  // curl calls the progress callback only while NOPROGRESS is off; without this line a stop
  // request wouldn't end a running transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
}

// Picks the most telling cause first: a stop, then the dialler's own error, then the caller's
// deadline, and only then curl's text. errbuf must start zeroed, since an empty buffer selects the
// generic text.
std::string curlText(CURLcode rc, const char* errbuf, const Dialer& d, const Context& ctx) {
  if (ctx.Stop.stop_requested()) return "context canceled";
  if (d.err && rc == CURLE_COULDNT_CONNECT) return d.err->Text();
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline && Clock::now() >= *ctx.Deadline)
    return "context deadline exceeded";
  return errbuf[0] ? std::string(TrimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
}

struct Address {
  std::string host;      // without brackets
  std::string port;      // explicit or the scheme's
  std::string hostport;  // as written in the address (Go's URL.Host)
};

Result<Address> parseAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Fail("out of memory");
  // The address itself never shows in the error: it may hold a token.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Fail(std::string("the address: ") + ToLower(curl_url_strerror(rc)));
  CurlString scheme, host, port, dport;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return Fail("the address: no host in the address");
  if (std::string_view s = scheme.p; s != "https" && s != "http")
    return Fail("the address: unsupported protocol scheme " + Quote(s));
  Address a;
  a.host = host.p;
  a.hostport = a.host;
  if (a.host.starts_with("[") && a.host.ends_with("]")) a.host = a.host.substr(1, a.host.size() - 2);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port.p, 0) == CURLUE_OK) a.hostport += std::string(":") + port.p;
  if (curl_url_get(u.get(), CURLUPART_PORT, &dport.p, CURLU_DEFAULT_PORT) == CURLUE_OK) a.port = dport.p;
  return a;
}

}  // namespace

namespace hooks {
// Read without a lock, so a replacement must be in place before other threads start to use the
// cache.
std::function<Result<std::vector<std::string>>(std::string_view, milliseconds)> LookupHost = realLookup;
std::string CAFile;
}  // namespace hooks

// ---- DialCache ---------------------------------------------------------------

DialCache::DialCache(std::map<std::string, std::vector<std::string>> seed) : m_(std::move(seed)) {}

Result<std::vector<std::string>> DialCache::Addresses(const Context& ctx, std::string_view host) {
  if (ipLiteral(host)) return std::vector<std::string>{std::string(host)};
  // Entries are stored and found in lower case, so a seed key with capitals would not be matched.
  const std::string key = ToLower(host);
  // A deadline already passed still leaves 1 ms, so the call goes on to the cached addresses
  // instead of failing here. The look-up runs before the lock is taken, so a slow resolver doesn't
  // hold up other senders.
  auto got = hooks::LookupHost(host, std::min(kLookup, std::max(milliseconds(1), leftOf(ctx, kLookup))));
  if (got && !got->empty()) {
    std::lock_guard l(mu_);
    m_[key] = *got;
    return *got;
  }
  {
    std::lock_guard l(mu_);
    // Reached when the look-up failed or came back empty; neither has touched the older entry.
    if (auto it = m_.find(key); it != m_.end() && !it->second.empty()) return it->second;
  }
  const std::string why = got ? "no addresses" : got.error().Text();
  return Fail(fmt::format("resolve {}: {} (and no cached address)", host, why));
}

Result<int> DialCache::DialContext(const Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp") return Fail("dial " + std::string(network) + ": unknown network");
  std::string host, port;
  if (auto st = splitHostPort(address, host, port); !st) return Fail(st.error());
  auto addrs = Addresses(ctx, host);
  if (!addrs) return Fail(addrs.error());
  auto fd = dialAddrs(ctx, *addrs, port);
  // dialAddrs leaves the socket non-blocking for its timed connect; callers of this method get an
  // ordinary blocking one, which they must close.
  if (fd) fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Stop is checked between hosts, so a look-up under way runs to its end or its own 5 s limit. The
// context's deadline isn't consulted.
void DialCache::Refresh(const Context& ctx, const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (ctx.Stop.stop_requested()) return;
    if (h.empty() || ipLiteral(h)) continue;
    auto got = hooks::LookupHost(h, kRefreshLookup);
    if (got && !got->empty()) {
      std::lock_guard l(mu_);
      m_[ToLower(h)] = *got;
    }
  }
}

std::map<std::string, std::vector<std::string>> DialCache::Snapshot() const {
  std::lock_guard l(mu_);
  return m_;
}

namespace detail {

std::string hostOf(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
  CurlString host;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return "";
  std::string h = host.p;
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return h;
}

// Each pass of the loop is one hop with a fresh curl handle and Dialer, aimed at `url`. Errors
// start with the host and port alone, because the path may hold a token.
Status doRequest(const Context& ctx, DialCache& cache, const Request& req) {
  curlx::GlobalInit();
  // Set once before the loop, so redirects share the 20 s instead of each getting their own.
  const auto end = Clock::now() + kExchange;
  std::string url = req.url;
  bool post = true;
  for (int hop = 0;; ++hop) {
    auto addr = parseAddress(url);
    if (!addr) return Fail(addr.error());
    auto fail = [&](const std::string& text) { return Fail(Error::New(addr->hostport + ": " + text)); };
    auto addrs = cache.Addresses(ctx, addr->host);
    if (!addrs) return Fail(Error::Wrapping(addr->hostport + ": " + addrs.error().Text(), addrs.error()));
    const milliseconds total = leftOf(ctx, std::chrono::ceil<milliseconds>(end - Clock::now()));
    if (total.count() <= 0) return fail(ctx.Deadline ? "context deadline exceeded" : "the exchange took too long");

    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return fail("cannot start the HTTP client");
    CURL* e = h.get();
    Dialer d{.ctx = &ctx, .addrs = *addrs, .port = addr->port, .err = {}};
    curl_slist* resolve = nullptr;
    std::unique_ptr<curl_slist, ListFree> resolveList;
    connectVia(e, d, addr->host, addr->port, resolve, ctx, total);
    resolveList.reset(resolve);

    curl_slist* raw = nullptr;
    bool typed = false;
    for (const auto& [name, value] : req.headers) {
      raw = curl_slist_append(raw, (name + ": " + value).c_str());
      typed = typed || EqualFold(name, "Content-Type");
    }
    // A header name with nothing after the colon removes curl's own header: here the Expect that
    // could make it wait before sending a body, and below the form Content-Type it adds to a POST
    // when the request names none.
    raw = curl_slist_append(raw, "Expect:");
    if (!typed) raw = curl_slist_append(raw, "Content-Type:");
    std::unique_ptr<curl_slist, ListFree> headers(raw);
    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    if (post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // curl keeps only the pointer, so req.body must stay unchanged during the transfer. The
      // explicit size lets the body hold zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // The loop follows redirects itself. The Dialer is bound to this hop's addresses, so a
    // redirect followed inside curl would reach another host's name at the old host's address.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(e);
    // A write error caused by a full Sink isn't a failure: the status line has arrived by then,
    // and it decides the result below.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) return fail(curlText(rc, errbuf, d, ctx));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    const char* next = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && next && *next) {
      // hop is 0 for the first request, so ten redirects are followed and the eleventh is refused.
      if (hop >= kMaxRedirects) return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
      // 307 and 308 repeat the POST with its body; the others switch to GET, and later hops stay
      // GET even after a 307.
      if (status != 307 && status != 308) post = false;
      // `next` points into the curl handle, which is freed when this pass ends, so it is copied
      // before `continue`.
      url = next;
      continue;
    }
    // A redirect status without a target also comes here and fails as an HTTP error.
    if (status < 300) return Ok();
    return fail(fmt::format("HTTP {}: {}", status, TrimSpace(sink.body)));
  }
}

Status sendMail(const Context& ctx, DialCache& cache, const config::EmailConfig& cfg, const Message& m) {
  curlx::GlobalInit();
  auto text = mailText(cfg, m.Title, m.Body);
  if (!text) return Fail(text.error());
  // A port of 0 means the usual one: 465 when TLS starts with the connection, 587 when STARTTLS
  // upgrades it.
  const int port = cfg.Port != 0 ? cfg.Port : cfg.ImplicitTLS ? 465 : 587;
  const bool implicitTLS = cfg.ImplicitTLS;
  const std::string portText = std::to_string(port);
  const std::string hostport = joinHostPort(cfg.Host, portText);
  const std::string from = cfg.From.empty() ? cfg.Username : cfg.From;
  auto fail = [&](const std::string& t) { return Fail(Error::New(hostport + ": " + t)); };

  auto addrs = cache.Addresses(ctx, cfg.Host);
  if (!addrs) return Fail(addrs.error());
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return fail("cannot start the mail client");
  CURL* e = h.get();
  Dialer d{.ctx = &ctx, .addrs = *addrs, .port = portText, .err = {}};
  curl_slist* resolve = nullptr;
  // Taken after the look-up, so the time that used counts against the deadline; a later deadline
  // or none gives 30 s.
  const milliseconds total = leftOf(ctx, kMailDefault);
  if (total.count() <= 0) return fail("context deadline exceeded");
  connectVia(e, d, cfg.Host, portText, resolve, ctx, total);
  std::unique_ptr<curl_slist, ListFree> resolveList(resolve);

  curl_slist* rcpt = nullptr;
  // Blank entries are dropped: "a, , b" gives "<a>" and "<b>".
  for (const auto& part : Split(cfg.To, ",")) {
    const std::string to(TrimSpace(part));
    if (!to.empty()) rcpt = curl_slist_append(rcpt, ("<" + to + ">").c_str());
  }
  std::unique_ptr<curl_slist, ListFree> rcpts(rcpt);
  // The path names the domain the client introduces itself with.
  const std::string url = (implicitTLS ? "smtps://" : "smtp://") + hostport + "/localhost";
  // Views `text`, which lives to the end of the function and so outlasts the transfer.
  Source src{*text};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Makes STARTTLS a condition: if the server can't upgrade, curl gives up before logging in,
  // which is the case turned into a refusal below.
  if (!implicitTLS) curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // With no user name the mail goes out without a login.
  if (!cfg.Username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, cfg.Username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, cfg.Password.c_str());
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpts.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &src);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text->size()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_USE_SSL_FAILED)
    return Fail(Error::Refusal(cfg.Host + " doesn't offer STARTTLS; refusing to send credentials in clear text"));
  if (rc != CURLE_OK) return fail(curlText(rc, errbuf, d, ctx));
  return Ok();
}

}  // namespace detail

}  // namespace qvl::notify
