// Registering canary tokens with the public canary-token service: a
// credential or link that is worthless except that the service e-mails its
// owner as soon as anyone, anywhere, uses it. One HTTPS POST per token; the
// caller stores what comes back in the secrets file. Nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/secrets.h"

namespace qvl::canary {

// The caller's time limit and cancellation for a call.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> Deadline;  // none: no limit of the caller's
  std::stop_token Stop;                                           // cancels the call when stop is requested

  static Context WithTimeout(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return Context{std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                   std::move(stop)};
  }
};

// The causes of a call ended by its context.
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
inline const Error ErrCanceled = Error::Sentinel("context canceled");

// The service: the name every error of a reply begins with, the web address
// its management links live under, and its API (address and path).
inline constexpr std::string_view kHostName = "canarytokens.org";
inline constexpr std::string_view kWebAddress = "https://canarytokens.org";
inline constexpr std::string_view kDefaultAPIBase = "https://canarytokens.org/d3aece8093b71007b5ccfedad91ebb11";

// The most of a reply's body that is read.
inline constexpr size_t kMaxReply = 1 << 20;

// Settings: the API base address (one final "/" is ignored) and the HTTP
// client's own time limit for one request. Plain http is accepted only for
// an address on this machine.
inline std::string APIBase = std::string(kDefaultAPIBase);
inline std::chrono::milliseconds Timeout{30'000};

// One HTTP POST as the client sends it.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in order
  std::string body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
  size_t max_body = kMaxReply;           // the reply's body is cut here
};

struct Reply {
  int status = 0;
  std::string body;  // at most the request's max_body bytes
};

// The real request over libcurl: TLS certificates and host names verified,
// no redirects followed, the body read up to `max_body` and the transfer
// ended there. Failures read "Post \"<url>\": <cause>"; an end by the
// context wraps ErrDeadlineExceeded or ErrCanceled.
Result<Reply> RealPost(const Context& ctx, const Request& req);

namespace hooks {
inline std::function<Result<Reply>(const Context&, const Request&)> Post = RealPost;
}  // namespace hooks

// Registers one token of `kind` ("web", "aws_keys") whose alarms go to
// `email` with `memo` as their text; `bait_id` is kept in the token. Writes
// nothing. A transport failure comes back as the client gave it; every other
// error begins with kHostName.
Result<config::CanaryToken> Create(const Context& ctx, std::string_view kind, std::string_view email,
                                   std::string_view memo, std::string_view bait_id);

}  // namespace qvl::canary
