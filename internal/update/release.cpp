// Release tags and channels, the signed manifest and the release keys.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "base/jsonf.h"
#include "base/text.h"
#include "update/internal.h"
#include "virozurav/names.h"

namespace qvl::update {

namespace hooks {
// A replaceable function rather than a constant, so a test can point it at its own server, as
// FakeSite does.
std::function<std::string()> BaseURL = [] { return "https://" + std::string(virozurav::kUpdateHost); };
// Whoever publishes the releases owns these keys; the signing halves are
// kept away from this tree.
std::function<std::string()> PrimaryKey = [] { return std::string("H9GwXUPlXEH6D/yKOz/Ozq8MkQJ7E78vpSaoS7WlhZc="); };
// TrustedKeys puts these after the primary key, and a signature by any one of the resulting keys
// is enough.
std::function<std::vector<std::string>()> MoreKeys = [] {
  return std::vector<std::string>{"ibf6EX3KvX/PXH2oOoi+5kKHpkZxKyiyzXpNKAN838Q=",
                                  "vIMbgZkNcO6SQgNEMV/2pHh7v8EF0kr0bAO3ntG+7Ak="};
};
// A key named here is dropped by TrustedKeys even when it is the primary one.
std::function<std::vector<std::string>()> RevokedKeys = [] { return std::vector<std::string>{}; };
std::string CAFile;
}  // namespace hooks

namespace {

// One number of a tag: 1 to 6 digits, no leading zero but "0" itself.
bool number(std::string_view s, int& out) {
  // The length limit keeps the value at 999999 or less, so the sum below can't overflow an int.
  // Refusing leading zeros leaves one spelling per number: "0" passes, "07" and "1000000" don't.
  if (s.empty() || s.size() > 6 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The list names a manifest may carry; check refuses the rest. The lists for other systems are
// accepted but not required, while Newest insists on kSumsFile.
bool knownList(std::string_view name) {
  return name == "SHA256SUMS.txt" || name == "SHA256SUMS-linux.txt" || name == kSumsFile;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Standard base64 with its padding; nothing when it isn't.
std::optional<std::string> unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  // Empty text decodes to an empty string, not to a failure, so each caller tests the length
  // itself: 32 for a key, 64 for a signature, not empty for a manifest.
  if (s.empty()) return std::string();
  const size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  if (s.substr(0, s.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends, which would upset the length sum below, so the
  // alphabet is checked first. The cast matters because isalnum is undefined for negative values.
  for (char c : s.substr(0, s.size() - pad))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // The decoder yields three bytes for every four characters and counts padding as zero bytes. A
  // key of 44 characters with one "=" gives 33 - 1 = 32 bytes; a signature of 88 with two gives 66
  // - 2 = 64.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool verifyWith(std::string_view key, std::string_view data, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the data must be passed in one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and may be negative for an error, so it has to
  // be compared with 1 and not used as a truth value.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

Error manifestErr(const Error& cause) { return Error::Wrapping("update manifest: " + cause.Text(), cause); }

}  // namespace

// ---- Versions and channels ------------------------------------------------

Version ParseVersion(std::string_view tag) {
  std::string_view s = TrimSpace(tag);
  Version v;
  // Failures return a fresh Version instead of v, which may already hold some of the numbers.
  if (!s.starts_with('v')) return {};
  s.remove_prefix(1);
  std::string_view beta;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    beta = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!beta.starts_with("beta.")) return {};
    beta.remove_prefix(5);
    // Beta 0 is refused because 0 marks a final release: "v1.4.0-beta.2" gives Beta 2, "v1.4.0"
    // gives 0.
    if (!number(beta, v.Beta) || v.Beta == 0) return {};
  }
  const auto parts = Split(s, ".");
  if (parts.size() != 3 || !number(parts[0], v.Major) || !number(parts[1], v.Minor) || !number(parts[2], v.Patch))
    return {};
  v.Valid = true;
  return v;
}

bool Newer(std::string_view running, std::string_view tag) {
  const Version a = ParseVersion(running), b = ParseVersion(tag);
  // A running version that isn't a release tag therefore never counts as older than anything.
  if (!a.Valid || !b.Valid) return false;
  if (b.Major != a.Major) return b.Major > a.Major;
  if (b.Minor != a.Minor) return b.Minor > a.Minor;
  if (b.Patch != a.Patch) return b.Patch > a.Patch;
  // From here the three numbers are equal and only the beta decides: from v1.2.0-beta.3 to v1.2.0
  // is newer, the way back is not.
  if (a.Beta == b.Beta) return false;
  if (b.Beta == 0) return true;   // the release after its betas
  if (a.Beta == 0) return false;  // a beta of what already runs
  return b.Beta > a.Beta;
}

// A misspelt setting falls back to the stricter channel: " Beta " reads as beta, "betta" as
// stable.
std::string Channel(std::string_view setting) {
  return EqualFold(TrimSpace(setting), "beta") ? "beta" : "stable";
}

Status Allowed(std::string_view channel, const Release& r) {
  const Version v = ParseVersion(r.Tag);
  if (!v.Valid) return Fail(Error::Refusal(fmt::format("refusing {}: not a release version", Quote(r.Tag))));
  // The channel is normalised here, so the raw setting may be passed. The checksum lists are not
  // looked at; Newest does that.
  if (v.Beta != 0 && Channel(channel) != "beta")
    return Fail(Error::Refusal(fmt::format("refusing {}: a beta, and this PC is on the stable channel", r.Tag)));
  return Ok();
}

std::optional<Release> Newest(std::string_view channel, const std::vector<Release>& releases) {
  const Release* best = nullptr;
  for (const auto& r : releases) {
    // Allowed also guarantees a valid tag, without which Newer would answer false for every
    // comparison with it.
    if (!Allowed(channel, r) || !r.Lists || !r.Lists->contains(std::string(kSumsFile))) continue;
    // Newer is strict, so an equal tag later in the vector doesn't replace the one already held.
    if (!best || Newer(best->Tag, r.Tag)) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

// ---- Keys and signatures --------------------------------------------------

std::vector<std::string> TrustedKeys() {
  std::vector<std::string> all{hooks::PrimaryKey()};
  for (auto& k : hooks::MoreKeys()) all.push_back(std::move(k));
  // Revoked keys are compared as decoded bytes, so blanks around the text make no difference.
  std::set<std::string> revoked;
  for (const auto& k : hooks::RevokedKeys())
    if (auto raw = unbase64(TrimSpace(k))) revoked.insert(*raw);
  std::vector<std::string> keys;
  for (const auto& k : all) {
    const std::string_view text = TrimSpace(k);
    if (text.empty()) continue;
    auto raw = unbase64(text);
    // An unusable or revoked key is skipped without an error; VerifySignature fails only when none
    // is left.
    if (!raw || raw->size() != 32 || revoked.contains(*raw)) continue;
    if (std::find(keys.begin(), keys.end(), *raw) != keys.end()) continue;
    keys.push_back(std::move(*raw));
  }
  return keys;
}

Status VerifySignature(std::string_view data, std::string_view signature) {
  const auto keys = TrustedKeys();
  // A plain failure and not a refusal, since the fault lies with the built-in keys and not with
  // what was downloaded.
  if (keys.empty()) return Fail("bad built-in release key");
  // Trimming matters for signature files that end in a newline, as the ones FakeSite publishes do.
  auto sig = unbase64(TrimSpace(signature));
  if (!sig || sig->size() != 64) return Fail(Error::Refusal("release signature is malformed"));
  for (const auto& k : keys)
    if (verifyWith(k, data, *sig)) return Ok();
  return Fail(Error::Refusal("release signature is INVALID: not installing"));
}

// ---- The manifest -------------------------------------------------------------

Result<Manifest> OpenManifest(std::string_view data) {
  // The size is tested before the parser sees the data.
  if (data.size() > detail::kManifestCap) return Fail(Error::Refusal("update manifest: too large"));
  auto env = jsonf::Parse(data);
  if (!env) return Fail(manifestErr(env.error()));
  if (!env->is_object())
    return Fail(manifestErr(jsonf::TypeError(*env, "", "an object of manifest and signature")));
  std::string manifest, signature;
  for (const auto& [key, value] : env->items()) {
    // The envelope may hold just these two fields; another name ends the reading.
    std::string* into = key == "manifest" ? &manifest : key == "signature" ? &signature : nullptr;
    if (!into) return Fail(manifestErr(Error::Refusal("json: unknown field " + Quote(key))));
    // A null counts as absent: the field stays empty and fails the emptiness or length test
    // further down.
    if (value.is_null()) continue;
    if (!value.is_string()) return Fail(manifestErr(jsonf::TypeError(value, key, "string")));
    *into = value.get<std::string>();
  }
  // The signature covers these decoded bytes, not the base64 text or the envelope, so the
  // envelope's layout may change without a new signature.
  auto bytes = unbase64(manifest);
  if (!bytes || bytes->empty()) return Fail(Error::Refusal("update manifest: malformed"));
  if (auto st = VerifySignature(*bytes, signature); !st) return Fail(manifestErr(st.error()));
  // Only signed bytes are read as a manifest.
  auto j = jsonf::Parse(*bytes);
  if (!j) return Fail(manifestErr(j.error()));
  if (!j->is_object()) return Fail(manifestErr(jsonf::TypeError(*j, "", "object")));
  Manifest m;
  // A value of the wrong type makes get throw; the handler below turns that into a refusal.
  // Missing and null fields keep their defaults and are left for check to judge, and unknown
  // fields are passed over, unlike in the envelope.
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = j->find(key); it != j->end() && !it->is_null()) out = it->get<std::string>();
    };
    text("kind", m.Kind);
    text("channel", m.Channel);
    text("version", m.Version);
    text("notes", m.Notes);
    // Without a schema the field stays 0, which check refuses.
    if (auto it = j->find("schema"); it != j->end() && !it->is_null()) m.Schema = it->get<long long>();
    std::string published;
    text("published", published);
    if (!published.empty()) {
      auto t = Time::ParseRFC3339(published);
      if (!t) return Fail(manifestErr(t.error()));
      m.Published = *t;
    }
    if (auto it = j->find("lists"); it != j->end() && !it->is_null())
      for (const auto& [k, v] : it->items()) m.Lists[k] = v.get<std::string>();
  } catch (const std::exception& e) {
    return Fail(manifestErr(Error::Refusal(e.what())));
  }
  return m;
}

namespace detail {

Status check(const Manifest& m, std::string_view channel) {
  auto no = [](std::string text) { return Fail(Error::Refusal("update manifest: " + std::move(text))); };
  if (m.Kind != "qvl-update-manifest") return no(fmt::format("not a manifest (kind {})", Quote(m.Kind)));
  if (m.Schema != 1) return no(fmt::format("schema {}, this version reads 1", m.Schema));
  // Here the name must match exactly, so a setting has to go through Channel first.
  if (channel != "stable" && channel != "beta") return no(fmt::format("no channel {}", Quote(channel)));
  // A valid signature doesn't say which channel was meant, so the manifest names its own; a beta
  // manifest found under stable stops here.
  if (m.Channel != channel)
    return no(fmt::format("for the {} channel, found where the {} channel's belongs", Quote(m.Channel), channel));
  const Version v = ParseVersion(m.Version);
  // ParseVersion trims its input, so "v1.2.3 " would parse; comparing lengths, 6 against 7, keeps
  // such a text from becoming a release's Tag.
  if (!v.Valid || TrimSpace(m.Version).size() != m.Version.size())
    return no(fmt::format("{} is not a release version", Quote(m.Version)));
  if (v.Beta != 0 && channel != "beta")
    return no(fmt::format("the {} channel's manifest names the beta {}", channel, m.Version));
  if (m.Lists.empty()) return no(fmt::format("{} has no checksum lists", m.Version));
  // Counted in bytes, before cleanNotes removes anything.
  if (m.Notes.size() > kNotesMax) return no("the notes are too long");
  for (const auto& [name, sum] : m.Lists) {
    if (!knownList(name)) return no(fmt::format("unknown checksum list {}", Quote(name)));
    if (!isHex64(sum)) return no(fmt::format("{}: {} is not a SHA-256", name, Quote(sum)));
  }
  return Ok();
}

std::string cleanNotes(std::string_view notes) {
  std::string out;
  for (size_t i = 0; i < notes.size();) {
    const Rune r = DecodeRune(notes.substr(i));
    // Newline and tab stay; the other control characters go, carriage return included, so "a\r\nb"
    // becomes "a\nb".
    const bool control = (r.r <= 0x1F && r.r != '\n' && r.r != '\t') || (r.r >= 0x7F && r.r <= 0x9F);
    // Invalid bytes decode as U+FFFD and go with the real ones.
    if (!control && r.r != 0xFFFD) out.append(notes.substr(i, static_cast<size_t>(r.width)));
    // Moves on by at least one byte, so a width of zero can't stall the loop.
    i += static_cast<size_t>(std::max(1, r.width));
  }
  return std::string(TrimSpace(out));
}

}  // namespace detail

Result<Release> ReadManifest(std::string_view data, std::string_view channel) {
  auto m = OpenManifest(data);
  if (!m) return Fail(m.error());
  // The check must come before the Release is built, because the version is taken over unchanged
  // as its Tag.
  if (auto st = detail::check(*m, channel); !st) return Fail(st.error());
  return Release{m->Version, m->Published, detail::cleanNotes(m->Notes), m->Lists};
}

}  // namespace qvl::update
