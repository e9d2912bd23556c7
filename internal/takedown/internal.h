// What the takedown package's own files and tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "takedown/takedown.h"

namespace qvl::takedown::detail {

// The most of an answer's body that is read.
inline constexpr size_t kMaxBody = 64 * 1024;

// One DELETE request, without a body.
struct Request {
  std::string url;
  std::string caFile;                    // empty: the system's roots
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none of the client's
};

struct Answer {
  int status = 0;
  std::string statusLine;  // "403 Forbidden"
  std::string retryAfter;  // the Retry-After header, as sent
  std::string body;        // at most kMaxBody bytes
};

// The causes of a failed exchange that the words tell apart.
inline const Error ErrTimeout = Error::Sentinel("the request timed out");
inline const Error ErrBadRequest = Error::Sentinel("the request can't be made");

// Sends the request over libcurl: TLS 1.2 or newer with certificates and
// host names checked, plain http only to this machine, no redirects, no
// proxy for this machine. A failure's text never holds the address (it
// carries the webhook's token); an end by the deadline, the client's limit
// or a network time-out wraps ErrTimeout; an address that can't be sent to
// wraps ErrBadRequest.
Result<Answer> Delete(const Context& ctx, const Request& req);

// Control characters blanked; cut after `limit` bytes (never inside a
// character) with "…" added.
std::string clip(std::string_view s, size_t limit);

}  // namespace qvl::takedown::detail
