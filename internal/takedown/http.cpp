// The one request of a webhook deletion over libcurl's multi interface, so
// that a cancellation wakes the transfer at once.

#include <arpa/inet.h>

#include <memory>

#include "base/curlx.h"
#include "base/text.h"
#include "takedown/internal.h"

namespace qvl::takedown::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using curlx::CurlString;
using curlx::EasyFree;
using curlx::UrlFree;

using curlx::Multi;

// Filled by both callbacks during a transfer. `cut` records that onBody itself ended the reading,
// so Delete can tell that stop from another write error.
struct Sink {
  Answer answer;
  bool cut = false;
};

// Keeps at most `room` bytes, so the body never passes kMaxBody and the subtraction can't wrap.
// With 65,000 bytes held and 1,000 arriving, room is 536: 536 are stored and returned. A chunk
// that fits exactly is no cut.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  const size_t room = kMaxBody - s->answer.body.size();
  if (len <= room) {
    s->answer.body.append(data, len);
    return len;
  }
  s->answer.body.append(data, room);
  s->cut = true;
  return room;  // short of len: libcurl stops reading
}

// The status line ("HTTP/1.1 403 Forbidden") and the Retry-After header; a
// new status line (after an interim answer) starts the headers again.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  const std::string_view line = TrimSpace(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    s->answer.statusLine = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    s->answer.retryAfter.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // A repeated header replaces the earlier value; the blank line ending the headers has no colon
    // and changes nothing.
    if (EqualFold(TrimSpace(line.substr(0, colon)), "Retry-After"))
      s->answer.retryAfter = std::string(TrimSpace(line.substr(colon + 1)));
  }
  // Ignored lines must be counted as taken too: a smaller number makes libcurl abort the transfer.
  return len;
}

bool loopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "[::1]" || host == "::1") return true;
  in_addr a{};
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// https, or http to this machine; `loopback` tells which hosts need no proxy.
Status checkAddress(const std::string& url, bool& loopback) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return Fail(Error::Wrapping("out of memory", ErrBadRequest));
  // With no flags set, an address without a scheme is refused, not guessed.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Fail(Error::Wrapping(std::string("the address: ") + curl_url_strerror(rc), ErrBadRequest));
  CurlString scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK)
    return Fail(Error::Wrapping("the address has no scheme or host", ErrBadRequest));
  loopback = loopbackHost(host.p);
  const std::string_view s = scheme.p;
  if (s == "https" || (s == "http" && loopback)) return Ok();
  return Fail(Error::Wrapping("refusing to send a webhook's key over " + Quote(s) + " to another computer",
                              ErrBadRequest));
}

}  // namespace

// Checks the address, settles the time limit, then drives one transfer on the calling thread while
// the callbacks fill `sink`. Any HTTP status, 403 or 500 included, is returned as an Answer;
// errors are for exchanges that failed.
Result<Answer> Delete(const Context& ctx, const Request& req) {
  curlx::GlobalInit();

  bool loopback = false;
  if (auto s = checkAddress(req.url, loopback); !s) return Fail(s.error());
  if (ctx.Stop.stop_requested()) return Fail(Error::New("context canceled"));

  // The exchange may take the client's limit or what is left of the
  // caller's, whichever is shorter.
  milliseconds limit = req.timeout;
  if (ctx.Deadline) {
    // Rounded up, so 0.4 ms left becomes 1 ms, not a zero that would read as no limit below.
    const auto left = std::chrono::ceil<milliseconds>(*ctx.Deadline - Clock::now());
    if (left <= milliseconds::zero()) return Fail(Error::Wrapping("context deadline exceeded", ErrTimeout));
    // A client limit of zero yields to the deadline: 0 with 3,000 ms left gives 3,000, while 2,000
    // stays 2,000.
    if (limit <= milliseconds::zero() || left < limit) limit = left;
  }

  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return Fail(Error::Wrapping("cannot start the HTTP client", ErrBadRequest));
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  // Keeps libcurl from using signals for its time-outs, which is unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (limit > milliseconds::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // "*" matches every host, so proxy settings from the environment are not used either.
  if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  Multi multi(curl_multi_init(), e);
  if (!multi.ok()) return Fail(Error::Wrapping("cannot start the HTTP client", ErrBadRequest));
  // Declared after `multi`, so it is gone before the handle is cleaned up.
  std::stop_callback wake(ctx.Stop, [m = multi.get()] { curl_multi_wakeup(m); });

  int running = 1;
  while (running) {
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return Fail(Error::New(curl_multi_strerror(mc)));
    // Tested before the stop request, so an exchange that has already finished is reported even if
    // a cancellation came meanwhile.
    if (!running) break;
    if (ctx.Stop.stop_requested()) return Fail(Error::New("context canceled"));
    // Sleeps until there is socket activity, a libcurl timer, a wakeup or one second passes. A
    // stop arriving just after the check above isn't lost: a wakeup sent before the poll makes it
    // return at once.
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return Fail(Error::New(curl_multi_strerror(mc)));
  }

  // `running` drops to zero on failure as well as success; the transfer's own result comes from
  // the message queue.
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  if (rc == CURLE_WRITE_ERROR && sink.cut) rc = CURLE_OK;  // we stopped reading at the limit
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return Fail(Error::Wrapping(errbuf[0] ? errbuf : curl_easy_strerror(rc), ErrTimeout));
  if (rc != CURLE_OK) return Fail(Error::New(errbuf[0] ? errbuf : curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  sink.answer.status = static_cast<int>(status);
  // The move is needed because a member of a local isn't moved implicitly; the body would be
  // copied.
  return std::move(sink.answer);
}

}  // namespace qvl::takedown::detail
