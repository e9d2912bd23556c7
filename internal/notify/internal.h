// What only the notify package's own files and tests share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "config/secrets.h"

namespace qvl::notify::detail {

// ---- Desktop ----------------------------------------------------------------

enum class Answer { None, Yes, No, OK };
enum class Buttons { OK, NoYes, CancelNoYes };
// "note", "caution" or "stop".
using Icon = std::string_view;
inline constexpr Icon kNote = "note", kCaution = "caution", kStop = "stop";

struct RunOut {
  std::string out;  // trimmed standard output
  Status err;
};
// Runs one AppleScript: every script line after "-e", then the arguments,
// which the script reads as items of argv. No time limit.
RunOut osascript(const std::vector<std::string>& lines, const std::vector<std::string>& args);
Answer messageBox(std::string_view title, std::string_view text, Buttons b, Icon icon);
bool askReport(std::string_view title, std::string_view headline, std::string_view text, Icon icon);
// The script lines of a dialog and of the report question.
std::vector<std::string> dialogScript(Buttons b, Icon icon);
std::vector<std::string> reportScript(Icon icon);
inline const std::vector<std::string> kToastScript = {
    "on run argv", "display notification (item 2 of argv) with title (item 1 of argv)", "end run"};
// The script that runs argv as root behind the administrator password window.
extern const std::vector<std::string> kAdminScript;
inline constexpr std::string_view kAdminPrompt = "Quorvel needs an administrator's password to do this.";

// What a decision dialog shows and what each answer runs (words after the
// qvl path; empty: nothing).
struct Popup {
  std::string text;
  Buttons buttons = Buttons::OK;
  Icon icon = kNote;
  std::vector<std::string> yes, no;
};
Popup decide(const alerts::Alert& a);
Popup browserPopup(const alerts::Alert& a, const std::string& details);
std::string baitWhat(const alerts::Alert& a);
std::string autopsyText(const alerts::Alert& a);
// The first character upper-cased as a whole character.
std::string upperFirst(std::string_view s);
// The autopsy's findings that the alert store keeps as raw members.
struct Findings {
  std::string Headline;
  std::vector<std::string> Summary;
  std::vector<std::string> Steps;
  std::string Sent;
};
Findings findingsOf(const alerts::Autopsy& a);
// Starts the desktop app on the alert: (started, error).
struct Started {
  bool started = false;
  Status err;
};
Started openAppFor(const alerts::Alert& a);

// ---- Phone ------------------------------------------------------------------

// Characters above 127 removed; here also every control character, so that
// a hostile title can't add header lines.
std::string asciiHeader(std::string_view s);
// Control characters removed (the e-mail Subject).
std::string headerText(std::string_view s);
// The host of an address without port or brackets; "" when it can't be parsed.
std::string hostOf(std::string_view url);
// Escapes as a URL path segment and as a query value.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);
// The secrets of the channel's kind, each in its three spellings, longest
// first.
std::vector<std::string> secrets(const config::PhoneConfig& p);
// The error with every secret replaced by "[hidden]".
Error hidden(const Error& err, const config::PhoneConfig& p);
std::string cleanName(std::string_view host);
// The mail as sent: headers, a blank line and the body with CRLF line ends.
Result<std::string> mailText(const config::EmailConfig& e, std::string_view title, std::string_view body);

}  // namespace qvl::notify::detail
