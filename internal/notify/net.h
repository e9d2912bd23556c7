// The network under the phone channels: one HTTP request and one e-mail, each
// connected only through the address cache.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/secrets.h"
#include "notify/notify.h"

namespace qvl::notify::detail {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

// One POST (the `do` of the web channels): a status below 300 is success;
// redirects are followed up to 10 times, each hop through the cache; no
// proxy; the TLS handshake within 10 s and the whole exchange within 20 s.
Status doRequest(const Context& ctx, DialCache& cache, const Request& r);
// One e-mail over SMTP with implicit TLS or STARTTLS.
Status sendMail(const Context& ctx, DialCache& cache, const config::EmailConfig& e, const Message& m);

}  // namespace qvl::notify::detail
