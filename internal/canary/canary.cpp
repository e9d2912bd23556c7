/*
 * Turns one token request into a JSON POST to the service, and the reply into a
 * config::CanaryToken. Create reads APIBase and Timeout afresh at each call, sends through
 * hooks::Post, and decodes the body into `response` by the member table below. The reply is judged
 * in a fixed order: whether it decodes, whether it reports an error, whether it holds a token and,
 * for aws_keys, a key ID. The HTTP status decides nothing; it only appears in error texts.
 */
#include "canary/canary.h"

#include <fmt/format.h>

#include "base/jsonf.h"
#include "base/text.h"

namespace qvl::canary {
namespace {

// The service's reply; every member may be missing.
struct response {
  std::string Token;
  std::string AuthToken;
  std::string TokenURL;
  std::string Hostname;  // read and not used
  std::string AWSAccessKeyID;
  std::string AWSSecretAccessKey;
  std::string Region;
  jsonf::RawJSON Error;  // any value
  std::string ErrorMessage;
};

}  // namespace
}  // namespace qvl::canary

namespace qvl::jsonf {
// Must stand before the first Unmarshal of a response, since C++ allows no explicit specialisation
// after the type's implicit instantiation.
template <>
struct TableOf<canary::response> {
  static constexpr const char* kName = "response";
  static const Table<canary::response>& Get() {
    using R = canary::response;
    static const Table<R> t = {
        F("token", &R::Token),
        F("auth_token", &R::AuthToken),
        F("token_url", &R::TokenURL),
        F("hostname", &R::Hostname),
        F("aws_access_key_id", &R::AWSAccessKeyID),
        F("aws_secret_access_key", &R::AWSSecretAccessKey),
        F("region", &R::Region),
        F("error", &R::Error),
        F("error_message", &R::ErrorMessage),
    };
    return t;
  }
};
}  // namespace qvl::jsonf

namespace qvl::canary {
namespace {

// The service's own words: "error_message", else "error" in plain form (a
// text as it is, anything else as compact JSON); empty when it reported none.
std::string serviceError(const response& r) {
  if (!r.ErrorMessage.empty()) return r.ErrorMessage;
  if (r.Error.text.empty()) return "";  // absent or null
  auto j = jsonf::Parse(r.Error.text);
  // `"rate limited"` loses its quotes here, while `42` or an object falls through to its raw text.
  // An empty text comes out empty and so counts as no error.
  if (j && j->is_string()) return j->get<std::string>();
  return r.Error.text;
}

// `what` brings its own separator: ": " before a cause, a space before a phrase.
Error hostError(std::string_view what) {
  std::string text(kHostName);
  text += what;
  return Error::New(std::move(text));
}

}  // namespace

Result<config::CanaryToken> Create(const Context& ctx, std::string_view kind, std::string_view email,
                                   std::string_view memo, std::string_view bait_id) {
  jsonf::Json body = jsonf::Json::object();
  body["email"] = std::string(email);
  body["memo"] = std::string(memo);
  body["token_type"] = std::string(kind);

  std::string_view base = APIBase;
  if (base.ends_with('/')) base.remove_suffix(1);
  Request req{
      .url = std::string(base) + "/generate",
      .headers = {{"Content-Type", "application/json"}, {"User-Agent", "quorvel"}},
      .body = jsonf::Dump(body, -1),
      .timeout = Timeout,
      .max_body = kMaxReply,
  };
  auto reply = hooks::Post(ctx, req);
  if (!reply) return Fail(reply.error());
  std::string_view got = reply->body;
  // RealPost already stops at the limit, but a replacement in the hook need not.
  if (got.size() > kMaxReply) got = got.substr(0, kMaxReply);

  response r;
  if (!jsonf::Unmarshal(got, r))
    return Fail(hostError(fmt::format(": HTTP {}: {}", reply->status, TrimSpace(got))));
  // Comes before the token check, so a reply with both an error and a token fails.
  if (std::string said = serviceError(r); !said.empty()) return Fail(hostError(": " + said));
  if (r.Token.empty()) return Fail(hostError(fmt::format(": unexpected response (HTTP {})", reply->status)));

  config::CanaryToken t{
      .Kind = std::string(kind),
      .Token = r.Token,
      .AuthToken = r.AuthToken,
      .ManageURL = fmt::format("{}/nest/manage/{}/{}", kWebAddress, r.AuthToken, r.Token),
      .BaitID = std::string(bait_id),
      .Data = {},
  };
  if (kind == "web") {
    t.Data["url"] = r.TokenURL;
  } else if (kind == "aws_keys") {
    if (r.AWSAccessKeyID.empty()) return Fail(hostError(" returned no AWS key"));
    t.Data["id"] = r.AWSAccessKeyID;
    t.Data["secret"] = r.AWSSecretAccessKey;
    t.Data["region"] = r.Region;
  }
  return t;
}

}  // namespace qvl::canary
