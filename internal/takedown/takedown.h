// Taking a stealer's drop down from outside: deleting a Discord webhook, which
// anyone holding its address may do with one DELETE request, and writing the
// abuse report for a Telegram bot, which only Telegram can shut down. The
// package keeps no state and writes no file.
//
// A webhook address and a bot token are secrets of the thief's that also let
// anyone post as them: nothing here logs them, and no text this package makes
// for the person holds a webhook's address (the bot report holds the token on
// purpose: Telegram needs it).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::takedown {

// The caller's time limit and cancellation for a call.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> Deadline;  // none: no limit of the caller's
  std::stop_token Stop;                                           // cancels the call when stop is requested

  static Context WithTimeout(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return Context{std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                   std::move(stop)};
  }
};

// Discord's webhook API: requests go to this text followed by the webhook's
// ID, "/" and its token.
inline constexpr std::string_view kDiscordAPIBase = "https://discord.com/api/v10/webhooks/";
// Where Telegram takes abuse reports.
inline constexpr std::string_view kTelegramAbuse = "abuse@telegram.org";

// The outcome words of a deletion.
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kAlreadyGone = "already-gone";
inline constexpr std::string_view kRateLimited = "rate-limited";
inline constexpr std::string_view kFailed = "failed";

// An HTTP client of one's own for the requests: the roots to trust instead of
// the system's, and the limit for one exchange.
struct HTTPClient {
  std::string CAFile;                          // empty: the system's roots
  std::chrono::milliseconds Timeout{20'000};  // 0: none of the client's own
};

// The answer to a deletion: the state word, the sentence for the person and,
// only for kRateLimited, how long Discord asked to wait.
struct Outcome {
  std::string State;
  std::string Words;
  std::chrono::nanoseconds Wait{0};
};

// The settings of takedown requests; the zero value is the normal one.
struct Client {
  std::optional<HTTPClient> HTTP;  // none: TLS 1.2 or newer, the system's roots, 20 s
  // The webhook API base instead of Discord's. Plain http is used only to an
  // address on this machine.
  std::string Base;

  // Deletes the webhook at `address`. Never fails: every failure is the state
  // kFailed with words that tell whether the webhook may still work. The
  // request goes to the API base with the address's ID and token, never to
  // the address's own host; redirects are never followed.
  Outcome DeleteWebhook(const Context& ctx, std::string_view address) const;
};

// A webhook address split in its parts, as they appear in it.
struct WebhookParts {
  std::string ID;
  std::string Token;
};
// The ID and token of a plain Discord webhook address (https, one of
// Discord's hosts, no user, port, query or fragment), or the refusal: "not a
// web address", "not a plain Discord webhook address", "not a Discord
// address" or "not a Discord webhook's address".
Result<WebhookParts> Webhook(std::string_view address);

// The bot ID of a Telegram bot token (5 to 12 digits, ":", 30 to 64 letters,
// digits, "_" and "-"; blanks around it ignored); empty when it is none.
std::string BotID(std::string_view token);

// The abuse report for a Telegram bot, for the person to send.
struct Report {
  std::string To;                  // "to"
  std::string Subject;             // "subject"
  std::string Body;                // "body"
  std::string BotID;               // "botId"
  std::vector<std::string> Notes;  // "notes"
};

// The report about the bot of `token`; `sha256` (the caught program's) and
// `seen` may be empty or zero and are then left out. Fails with "not a
// Telegram bot token".
Result<Report> BotReport(std::string_view token, std::string_view sha256, const Time& seen);

// A wait for people: "2 seconds", "about 3 minutes", "about 24 hours".
std::string WaitWords(std::chrono::nanoseconds d);

}  // namespace qvl::takedown
