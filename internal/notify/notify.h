// Notify: putting alerts in front of the person. The desktop half shows
// notices (toasts) and decision dialogs through osascript and carries out the
// person's answer by running qvl as root behind the administrator password
// window; the phone half turns an alert or an autopsy into a short message
// and delivers it to the one phone channel the person set up (ntfy, Pushover,
// a Discord webhook or e-mail), keeping the channel's addresses in a cache so
// that it still gets through when name look-ups fail.
//
// Example:
//   notify::DialCache cache(state.DialCache);
//   notify::Sender s{.Phone = secrets.Phone, .Cache = &cache};
//   if (auto st = s.Send(ctx, notify::FromAlert(alert)); !st) log(st.error().Text());  // never holds a secret
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/secrets.h"

namespace qvl::notify {

// ---- Desktop notices and dialogs -------------------------------------------

// What the service hands to `qvl notify` on standard input. Every key is left
// out when empty.
struct Envelope {
  std::optional<alerts::Alert> Alert;  // "alert"
  bool LearningEnded = false;          // "learningEnded"
  int Trusted = 0;                     // "trusted": with learningEnded, the number of ignore rules
  bool Autopsy = false;                // "autopsy": show the autopsy's findings
  bool ToastOnly = false;              // "toastOnly"
  bool AppArrived = false;             // "appArrived"
};
std::string MarshalEnvelope(const Envelope& e);
Status UnmarshalEnvelope(std::string_view text, Envelope& e);

// A notification banner; failures are dropped.
void Toast(std::string_view title, std::string_view text);
// The decision dialog for an alert; carries out the answer by running `qvl`
// (may be empty: nothing runs) as root.
void ShowPopup(const alerts::Alert& a, std::string_view qvl);
// The autopsy dialog; opens the full report on request.
void ShowAutopsy(const alerts::Alert& a);
// The plain-text account of an alert shown in every decision dialog.
std::string Details(const alerts::Alert& a);
// Whether the desktop app is installed.
bool AppAvailable();

// Where the person answers: the alert ID has the shape the alert store gives
// ("YYYYMMDD-HHMMSS-xxxx", lower-case hex). Any other ID is shown but never
// acted on: an envelope can come from anyone.
bool ActionableID(std::string_view id);

namespace hooks {
// The autopsy dialog's question: (title, headline, text, icon) → the person
// asked for the full report.
extern std::function<bool(std::string_view, std::string_view, std::string_view, std::string_view)> ReportQuestion;
// Opens the full report of an alert.
extern std::function<Status(const alerts::Alert&)> ReportOpener;
// A short name for this machine in phone messages; empty when unknown.
extern std::function<std::string()> DeviceName;
}  // namespace hooks

// ---- Phone channels --------------------------------------------------------

struct Message {
  std::string Title;
  std::string Body;
  int Priority = 3;  // 2 weekly summary, 3 info and tests, 4 warn, 5 critical
};

Message FromAlert(const alerts::Alert& a);
Message FromAutopsy(const alerts::Alert& a);

// A cancellation for one send: a stop token and an optional deadline.
struct Context {
  std::stop_token Stop;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// Host name (lower case) → its addresses as text, in the resolver's order.
// One cache lives as long as the service and is shared by every sender.
class DialCache {
 public:
  DialCache() = default;
  explicit DialCache(std::map<std::string, std::vector<std::string>> seed);
  DialCache(const DialCache&) = delete;
  DialCache& operator=(const DialCache&) = delete;

  // The addresses to connect to for `host`: an IP literal as it is; else a
  // fresh look-up (2 s), which replaces the cache entry, or the cached
  // addresses when the look-up fails. "resolve %s: %v (and no cached
  // address)" when neither gives one.
  Result<std::vector<std::string>> Addresses(const Context& ctx, std::string_view host);
  // A TCP connection to "host:port" through Addresses, trying each address
  // in order for at most 8 s each. Returns the connected socket.
  Result<int> DialContext(const Context& ctx, std::string_view network, std::string_view address);
  // Looks each host up again (5 s each); a failed or empty answer keeps the
  // old entry.
  void Refresh(const Context& ctx, const std::vector<std::string>& hosts);
  std::map<std::string, std::vector<std::string>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> m_;
};

// One message to the person's phone channel, built by each caller from the
// current settings.
struct Sender {
  config::PhoneConfig Phone;
  DialCache* Cache = nullptr;  // required

  // Delivers `m`; an empty kind sends nothing. The error's text never holds
  // a credential.
  Status Send(const Context& ctx, const Message& m) const;
  // The host the channel connects to (none or one).
  std::vector<std::string> Hosts() const;
};

namespace hooks {
// Resolves a host name within `timeout`: its addresses in the resolver's
// order.
extern std::function<Result<std::vector<std::string>>(std::string_view host, std::chrono::milliseconds timeout)>
    LookupHost;
// A CA bundle that replaces the system's trust store (tests only).
extern std::string CAFile;
// The public ntfy server and Pushover's API address (tests point them at
// loopback).
extern std::string PublicNtfy;
extern std::string PushoverAPI;
}  // namespace hooks

}  // namespace qvl::notify
