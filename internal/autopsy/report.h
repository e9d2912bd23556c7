// What a finished autopsy tells the person: whether anything left the Mac
// (the network verdict), the report's titled sections, and the indicator
// file that is safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "autopsy/run.h"
#include "base/error.h"
#include "base/timeval.h"

namespace qvl::autopsy {

// ---- The report -------------------------------------------------------------------

struct Section {
  std::string Key;    // a fixed identifier: "answer", "steps", ...
  std::string Title;  // the heading shown
  std::vector<std::string> Lines;
};

// The report of an alert's autopsy; no sections without one.
std::vector<Section> Render(const alerts::Alert& a);

// Where a takedown report about a Telegram bot goes, and the short address of
// Discord's Trust & Safety request form.
inline constexpr std::string_view kTelegramAbuse = "abuse@telegram.org";
inline constexpr std::string_view kDiscordTrustSafety = "dis.gd/request";

std::vector<std::string> sentLines(const Autopsy& au);
std::vector<std::string> reportHints(const alerts::Alert& a, const Autopsy& au);
std::string takedownWord(const alerts::Takedown& t);
// A byte count in words: "%d B", "%d KB", "%.1f MB", "%.1f GB".
std::string size(int64_t n);

std::vector<std::string> programLines(const alerts::Alert& a);
std::vector<std::string> didLines(const alerts::Alert& a);

// Names and paths from an examined program in their visible form: a
// component holding a hidden character, or edged with a blank, is quoted with
// its hidden characters marked as "‹U+XXXX›" (an invalid byte as "‹0xXX›").
std::string visible(std::string_view path);
// Free text from an examined program: hidden characters but the tab marked,
// nothing quoted.
std::string visibleText(std::string_view text);
bool hiddenRune(char32_t r);

// ---- The network verdict ------------------------------------------------------------

struct netVerdict {
  std::string Sent;  // "sent", "nothing" or "cannot-tell"
  std::vector<std::string> Why;
  std::vector<NetSend> After, Before, All;
  Time Since;
  bool FromRead = false;
};

netVerdict netCheck(const findings& f, const std::vector<StoreRead>& reads, bool complete);
void netWords(Autopsy& a, const netVerdict& v, bool frozen, bool blocked, std::string_view alertID);
void netNeutral(Autopsy& a, const netVerdict& v);
std::string hosts(const std::vector<NetSend>& sends);
std::string hostOf(const NetSend& s);
std::string sendLine(bool after, const NetSend& s);
std::string amount(int64_t n);

// ---- The indicator file -------------------------------------------------------------

inline constexpr std::string_view kIOCFormat = "qvl-ioc/1";

struct IOCFile {
  std::string SHA256;      // "sha256", left out when empty
  std::string Name;        // "name"
  std::string Path;        // "path", left out when empty: the home folder as "~/"
  bool Signed = false;     // "signed", always written
  std::string Signer;      // "signer", left out when empty
  std::string VirusTotal;  // "virustotal", left out when empty
};

struct IOCAddr {
  std::string Kind;   // "kind"
  std::string Value;  // "value"
  std::string Where;  // "seenIn"
};

struct IOC {
  std::string Format{kIOCFormat};  // "format"
  Time Generated;                  // "generated"
  Time Detected;                   // "detected"
  std::string Kind;                // "kind": "stealer", "clipper", "miner" or "defender-blinder"
  std::optional<IOCFile> File;     // "file"
  std::optional<IOCFile> Payload;  // "payload"
  std::vector<IOCAddr> Sending;    // "sendingTo", left out when empty
  std::string AttackerWallet;      // "attackerWallet", left out when empty
  std::string Pool;                // "pool", left out when empty
  std::string Note;                // "note"
};

IOC MakeIOC(const alerts::Alert& a, std::string_view home);
// The file's text: two-blank indent, keys in order, "<", ">" and "&" escaped,
// one final line feed.
Result<std::string> MarshalIOC(const IOC& ioc);
std::string redactHome(std::string_view path, std::string_view home);

}  // namespace qvl::autopsy
