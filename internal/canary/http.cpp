// The HTTP client under Create: one POST over libcurl's multi interface, so
// that a cancellation wakes the transfer at once instead of at its next poll.

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/curlx.h"
#include "base/text.h"
#include "canary/canary.h"

namespace qvl::canary {

using curlx::EasyFree;
using curlx::UrlFree;
using curlx::ListFree;
using curlx::CurlString;
namespace {

using Clock = std::chrono::steady_clock;

using curlx::Multi;

// Collects the reply's body up to its limit, then ends the transfer.
struct Sink {
  std::string body;
  size_t max = 0;
  // Tells a stop at the limit from a real write failure, as libcurl reports both as
  // CURLE_WRITE_ERROR.
  bool cut = false;
};

// Called by libcurl for each piece of the body. The body never grows past max, so `room` can't
// wrap. With max 10 and 8 bytes held, a piece of 5 adds 2, sets `cut` and returns 2.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = s->max - s->body.size();
  if (len <= room) {
    s->body.append(data, len);
    return len;
  }
  s->body.append(data, room);
  s->cut = true;
  return room;  // short of len: libcurl stops reading
}

bool loopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "[::1]") return true;
  in_addr a{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Wraps the cause so that Is() still finds ErrCanceled or ErrDeadlineExceeded; the overload below
// makes a new error from plain text.
Error postError(const std::string& url, const Error& cause) { return Wrap(cause, "Post " + Quote(url)); }
Error postError(const std::string& url, std::string_view cause) {
  return Error::New("Post " + Quote(url) + ": " + std::string(cause));
}

// The address's scheme is https, or http to this machine; `loopback` tells
// which hosts need no proxy.
Status checkAddress(const std::string& url, bool& loopback) {
  // This is libcurl's own URL parser, so the host checked here is read the way the transfer will
  // read it.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Fail(Error::New("out of memory"));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Fail(Error::New("parse " + Quote(url) + ": " + curl_url_strerror(rc)));
  CurlString scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return Fail(Error::New("parse " + Quote(url) + ": no scheme or host"));
  loopback = loopbackHost(host.p);
  const std::string_view s = scheme.p;
  if (s == "https" || (s == "http" && loopback)) return Ok();
  if (s == "http")
    return Fail(Error::Refusal("Post " + Quote(url) + ": refusing plain http to a host other than this machine"));
  return Fail(Error::Refusal("Post " + Quote(url) + ": unsupported protocol scheme " + Quote(s)));
}

}  // namespace

Result<Reply> RealPost(const Context& ctx, const Request& req) {
  curlx::GlobalInit();

  bool loopback = false;
  // Runs first, so a forbidden address is refused even when the context has already ended.
  if (auto s = checkAddress(req.url, loopback); !s) return Fail(s.error());
  if (ctx.Stop.stop_requested()) return Fail(postError(req.url, ErrCanceled));

  // The exchange may take the client's limit or what is left of the
  // caller's, whichever is shorter.
  std::chrono::milliseconds limit = req.timeout;
  bool callerLimit = false;
  if (ctx.Deadline) {
    // Rounded up, because 0.4 ms left would otherwise become 0, which libcurl takes as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Fail(postError(req.url, ErrDeadlineExceeded));
    // A client limit of 0 means none, so any deadline beats it. With 30000 ms against 150 ms left,
    // limit becomes 150 and callerLimit records whose it was.
    if (limit <= std::chrono::milliseconds::zero() || left < limit) {
      limit = left;
      callerLimit = true;
    }
  }

  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return Fail(postError(req.url, "cannot start the HTTP client"));
  curl_slist* raw = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at once.
  for (const auto& [name, value] : req.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before a long body.
  raw = curl_slist_append(raw, "Expect:");
  // libcurl keeps only the pointer to this list, so it must outlive the transfer, as must `sink`,
  // `errbuf` and the request's body.
  std::unique_ptr<curl_slist, ListFree> headers(raw);
  if (!headers) return Fail(postError(req.url, "out of memory"));

  Sink sink{.body = {}, .max = req.max_body, .cut = false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  // With an explicit size, libcurl doesn't look for a terminating NUL in the body.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; the option above only checks the chain of
  // trust.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded program.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (limit > std::chrono::milliseconds::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // "*" switches off every proxy, including those set in the environment, so loopback requests
  // stay on this machine.
  if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  Multi multi(curl_multi_init(), e);
  if (!multi.ok()) return Fail(postError(req.url, "cannot start the HTTP client"));
  // Declared after `multi`, so it is gone before the handle is cleaned up.
  std::stop_callback wake(ctx.Stop, [m = multi.get()] { curl_multi_wakeup(m); });

  int running = 1;
  while (running) {
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return Fail(postError(req.url, curl_multi_strerror(mc)));
    if (!running) break;
    // Checked after the finished case, so a reply completed in this round wins over a
    // cancellation. A stop arriving between this check and the poll isn't lost: curl_multi_wakeup
    // makes the next poll return at once.
    if (ctx.Stop.stop_requested()) return Fail(postError(req.url, ErrCanceled));
    // Returns early on socket activity, a libcurl timer or a wakeup; 1000 ms is only the longest
    // wait.
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return Fail(postError(req.url, curl_multi_strerror(mc)));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  // The transfer's own result comes only through this queue; curl_multi_perform reports failures
  // of the multi handle.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;

  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;  // we stopped reading at the limit
  if (rc == CURLE_OPERATION_TIMEDOUT && callerLimit) return Fail(postError(req.url, ErrDeadlineExceeded));
  // errbuf starts zeroed, so an empty one means libcurl left no detail and the general text for
  // the code is used.
  if (rc != CURLE_OK) return Fail(postError(req.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));

  long status = 0;
  // The status line precedes the body, so a reply cut at the limit has its status too.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return Reply{.status = static_cast<int>(status), .body = std::move(sink.body)};
}

}  // namespace qvl::canary
