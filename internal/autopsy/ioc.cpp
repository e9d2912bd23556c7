// The indicator file: what is safe to share about a caught program (its
// fingerprint, where it was sending), and nothing of the person's own.
#include <fmt/format.h>

#include "autopsy/report.h"
#include "autopsy/addresses.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::jsonf {

// "name" and "signed" have no OmitEmpty: an unsigned program should say false instead of leaving
// the reader to guess.
template <>
struct TableOf<autopsy::IOCFile> {
  static constexpr const char* kName = "IOCFile";
  static const Table<autopsy::IOCFile>& Get() {
    using R = autopsy::IOCFile;
    static const Table<R> t = {
        F("sha256", &R::SHA256, Mode::OmitEmpty), F("name", &R::Name),
        F("path", &R::Path, Mode::OmitEmpty),     F("signed", &R::Signed),
        F("signer", &R::Signer, Mode::OmitEmpty), F("virustotal", &R::VirusTotal, Mode::OmitEmpty),
    };
    return t;
  }
};

template <>
struct TableOf<autopsy::IOCAddr> {
  static constexpr const char* kName = "IOCAddr";
  static const Table<autopsy::IOCAddr>& Get() {
    using R = autopsy::IOCAddr;
    static const Table<R> t = {F("kind", &R::Kind), F("value", &R::Value), F("seenIn", &R::Where)};
    return t;
  }
};

template <>
struct TableOf<autopsy::IOC> {
  static constexpr const char* kName = "IOC";
  static const Table<autopsy::IOC>& Get() {
    using R = autopsy::IOC;
    // An absent file record is left out; a present one is written whole.
    auto file = [](std::string key, std::optional<autopsy::IOCFile> R::*m) {
      // The optional needs a hand-made field: a test for absence, an encoder and a decoder.
      return Field<R>{std::move(key), Mode::OmitEmpty, false, [m](const R& r) { return !(r.*m); },
                      [m](const R& r) { return (r.*m) ? Encode(*(r.*m)) : Json(); },
                      [m](const Json& j, R& r, std::string_view) {
                        // Decoding goes into a local first, so a record that fails to decode
                        // leaves the target as it was.
                        autopsy::IOCFile f;
                        if (auto s = DecodeInto(j, f); !s) return s;
                        r.*m = std::move(f);
                        return Ok();
                      }};
    };
    static const Table<R> t = {
        F("format", &R::Format),
        F("generated", &R::Generated),
        F("detected", &R::Detected),
        F("kind", &R::Kind),
        file("file", &R::File),
        file("payload", &R::Payload),
        F("sendingTo", &R::Sending, Mode::OmitEmpty),
        F("attackerWallet", &R::AttackerWallet, Mode::OmitEmpty),
        F("pool", &R::Pool, Mode::OmitEmpty),
        F("note", &R::Note),
    };
    return t;
  }
};

}  // namespace qvl::jsonf

namespace qvl::autopsy {

namespace {

// This text is a promise to whoever shares the file. A field added to IOC must keep to it, as
// redactHome and Shareable do for paths and addresses.
constexpr std::string_view kNote =
    "Written by Quorvel for you to share if you choose. It holds the program's fingerprint and where it was sending, "
    "and nothing of yours: no file contents, no memory, no user name, no addresses that could be your own data. QVL "
    "never uploads it.";

std::string virusTotal(std::string_view sha) {
  // Just the hash goes into the link. Without one the result is empty, and the OmitEmpty field
  // drops out of the file.
  return sha.empty() ? std::string() : "https://www.virustotal.com/gui/file/" + std::string(sha);
}

}  // namespace

// Hides the user's folder name in a path. Comparison uses cleaned, lowercased copies, but the
// result is cut from the original, so its case survives: "/Users/Me/Tools/x" with home "/users/me"
// becomes "~/Tools/x".
std::string redactHome(std::string_view path, std::string_view home) {
  if (!home.empty()) {
    const std::string p = ToLower(paths::Clean(std::string(path)));
    const std::string h = ToLower(paths::Clean(std::string(home)));
    if (p == h) return "~/";
    // The added slash keeps "/users/me2" from matching the home "/users/me". A home of "/" needs
    // its own test, because adding a slash would make it "//".
    if (p.starts_with(h + "/") || (h == "/" && p.starts_with("/"))) {
      std::string_view rest = path.size() > h.size() ? path.substr(h.size()) : std::string_view();
      while (rest.starts_with('/')) rest.remove_prefix(1);
      return "~/" + std::string(rest);
    }
  }
  // Catches other accounts' folders, and every user folder when home is empty: "/Users/other/a/b"
  // becomes "~/a/b", and "/home/other" becomes "~". A path outside both is returned unchanged.
  for (std::string_view prefix : {std::string_view("/users/"), std::string_view("/home/")}) {
    if (path.size() <= prefix.size() || !EqualFold(path.substr(0, prefix.size()), prefix)) continue;
    const std::string_view after = path.substr(prefix.size());
    const size_t slash = after.find('/');
    if (slash == 0) continue;  // no user folder's name
    return "~" + std::string(slash == std::string_view::npos ? std::string_view() : after.substr(slash));
  }
  return std::string(path);
}

// Builds the shareable record from an alert. Kind stays "stealer" unless the alert is one of the
// three kinds tested below.
IOC MakeIOC(const alerts::Alert& a, std::string_view home) {
  IOC ioc;
  ioc.Kind = "stealer";
  ioc.Note = std::string(kNote);
  ioc.Generated = Now().UTC();
  ioc.Detected = a.Time.UTC();
  if (a.Kind == "clipper") {
    ioc.Kind = "clipper";
  } else if (a.Kind == "defender") {
    ioc.Kind = "defender-blinder";
  } else if (a.Kind == "miner") {
    ioc.Kind = "miner";
    // For a miner the pool is taken from the Path of the first bait entry whose access is "mine".
    for (const alerts::BaitHit& b : a.Baits) {
      if (b.Access == "mine") {
        ioc.Pool = b.Path;
        break;
      }
    }
  }
  if (a.Process && !a.Process->Image.empty()) {
    const alerts::Process& p = *a.Process;
    ioc.File = IOCFile{.SHA256 = p.SHA256, .Name = baseName(p.Image), .Path = redactHome(p.Image, home),
                       .Signed = p.Signature.Valid, .Signer = p.Signature.Signer, .VirusTotal = virusTotal(p.SHA256)};
  }
  if (a.Process && a.Process->Hosted) {
    const alerts::Hosted& h = *a.Process->Hosted;
    // The hosted file is named just when it is a local file that was present, checked, not skipped
    // and hashed. A URL, inline code or a bait file has no fingerprint of a program to share.
    if (!h.Path.empty() && !h.Remote && !h.Missing && !h.Unchecked && h.Skip.empty() && h.Bait.empty() &&
        h.Kind != "url" && h.Kind != "code" && !h.SHA256.empty()) {
      IOCFile f{.SHA256 = h.SHA256, .Name = baseName(h.Path), .Path = redactHome(h.Path, home),
                .VirusTotal = virusTotal(h.SHA256)};
      // The signer is copied along with a valid signature alone; otherwise Signed stays false and
      // the signer empty.
      if (h.Signature && h.Signature->Valid) {
        f.Signed = true;
        f.Signer = h.Signature->Signer;
      }
      ioc.Payload = std::move(f);
    }
  }
  if (a.Autopsy) {
    // An autopsy that can't be decoded leaves the addresses out. The raw connections below serve
    // alerts without an autopsy and aren't a fallback for this case.
    if (auto au = FromAlert(*a.Autopsy)) {
      ioc.AttackerWallet = au->AttackerWallet;
      // Addresses found by the autopsy may be the person's own data, so each must pass Shareable
      // before it goes in.
      for (const Address& x : au->Addresses)
        if (Shareable(x.Kind, x.Value, x.Where)) ioc.Sending.push_back({x.Kind, x.Value, x.Where});
    }
  } else if (a.Process) {
    for (const procinfo::Conn& c : a.Process->Connections)
      if (!c.Remote.empty()) ioc.Sending.push_back({std::string(kConnection), c.Remote, std::string(kConnection)});
  }
  return ioc;
}

// Returns indented JSON with a final newline. An exception from the encoder becomes an error
// result, so callers needn't catch.
Result<std::string> MarshalIOC(const IOC& ioc) {
  std::string text;
  try {
    text = jsonf::Dump(jsonf::Encode(ioc), 2);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("encode the indicator file: ") + e.what()));
  }
  // The common escaping for text that may end up in a web page: "<", ">" and
  // "&" never appear bare, nor do the line and paragraph separators. Outside
  // strings JSON has none of these, so the whole text can be mapped.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      // A JSON reader turns the escape back into the same character, so the data doesn't change,
      // just its spelling.
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so the third byte picks the
      // escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the character; the loop's own step passes the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace qvl::autopsy
