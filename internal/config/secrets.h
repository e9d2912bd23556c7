// The root-only secrets file (secrets.json): the phone channel's credentials,
// canary tokens and the clipboard-bait seed, plus everything that decides
// whether a phone-alert setting is usable, and the record of the last phone
// test. Nothing here ever logs or shows a credential.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/hosts.h"

namespace qvl::config {

// The public ntfy service, used when no server is given.
inline constexpr std::string_view kPublicNtfy = "https://ntfy.sh";

struct NtfyConfig {
  std::string Server;  // empty: the public service
  std::string Topic;
  std::string Token;
  friend bool operator==(const NtfyConfig&, const NtfyConfig&) = default;
};

struct PushoverConfig {
  std::string AppToken;
  std::string UserKey;
  friend bool operator==(const PushoverConfig&, const PushoverConfig&) = default;
};

struct DiscordConfig {
  std::string WebhookURL;
  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
};

struct EmailConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string To;
  bool ImplicitTLS = false;  // TLS from the first byte instead of upgrading
  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

// One phone channel. Only the sub-record named by Kind is used; the others
// may hold leftovers.
struct PhoneConfig {
  std::string Kind;  // "ntfy", "discord", "pushover", "email"; empty: off
  NtfyConfig Ntfy;
  PushoverConfig Pushover;
  DiscordConfig Discord;
  EmailConfig Email;
  friend bool operator==(const PhoneConfig&, const PhoneConfig&) = default;

  bool Enabled() const { return !Kind.empty(); }
  // The first problem of the setting, worded for the person. With
  // `allow_missing`, credentials the stored channel may still supply may be
  // empty.
  Status Check(bool allow_missing) const;
  // This record with its empty credentials taken from `stored` where the
  // channel is the same one.
  PhoneConfig KeepSecrets(const PhoneConfig& stored) const;
  // Holds nothing besides its kind and that kind's own sub-record.
  bool Only() const;
  // A short name of the channel with every credential masked.
  std::string Describe() const;
  // Why alerts would not be sent, or empty.
  std::string SendProblem() const;
};

// A new phone channel as the command line and the app hand it in; every
// operation acts on its PhoneConfig.
struct PhoneSetting : PhoneConfig {
  Tier MinTier;  // the lowest alert level to send

  PhoneSetting KeepSecrets(const PhoneConfig& stored) const {
    PhoneSetting out = *this;
    static_cast<PhoneConfig&>(out) = PhoneConfig::KeepSecrets(stored);
    return out;
  }
};

// The setting's JSON form: the channel's keys at its own level, then
// "minTier" (left out when empty).
std::string MarshalPhoneSetting(const PhoneSetting& p);
Status UnmarshalPhoneSetting(std::string_view text, PhoneSetting& p);

struct CanaryToken {
  std::string Kind;
  std::string Token;
  std::string AuthToken;
  std::string ManageURL;
  std::string BaitID;  // the decoy it sits in
  std::map<std::string, std::string> Data;
};

struct CanaryConfig {
  std::string Email;  // where the canary service reports
  std::vector<CanaryToken> Tokens;
};

struct Secrets {
  PhoneConfig Phone;
  CanaryConfig Canary;
  std::string ClipboardSeed;
};

// A missing file is an empty record. Unreadable, badly encoded or damaged
// files give the error and nothing is repaired.
Result<Secrets> LoadSecrets();
// The same, filling `out`; on a JSON error `out` keeps what was decoded.
Status LoadSecrets(Secrets& out);
// Writes the record (base64 of compact JSON) atomically, then gives the file
// to root (when running as root) with mode 0600; the first error is returned.
Status SaveSecrets(const Secrets& s);

// The record's stored text and back (base64 of compact JSON; blanks around
// the text and an empty text are allowed when reading).
std::string EncodeSecrets(const Secrets& s);
Status DecodeSecrets(std::string_view text, Secrets& out);

// Nothing, or why the address can't be an ntfy server.
Status CheckNtfyServer(std::string_view server);
// Nothing, or a refusal when the text is longer than `limit` bytes ("%s is
// too long") or holds a control character or a line or paragraph separator
// ("%s has a character that can't be in it"); %s is `label`.
Status Plain(std::string_view label, std::string_view text, size_t limit);
// A bare e-mail address (no display name, no comments) whose domain has a dot.
bool ValidEmail(std::string_view text);

// The outcome of the last phone test.
struct TestPhone {
  std::string AlertID;
  bool Sent = false;
  std::string Error;
  bool Retrying = false;
};

Status SaveTestPhone(const std::string& alert_id, bool sent, const std::string& error, bool retrying);
// The stored record when it exists, decodes and is for exactly this alert.
std::optional<TestPhone> LoadTestPhone(std::string_view alert_id);

}  // namespace qvl::config
