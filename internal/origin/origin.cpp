/*
 * Builds an Origin from two extended attributes of a file and words it for display. Of does the
 * reading: the third field of the quarantine text becomes Via, and the first two strings of the
 * property list become URL and Referrer, with Clean applied to each text before it is stored. Find
 * calls Of on one path after another and stops at the first origin.
 */
#include "origin/origin.h"

#include <sys/xattr.h>

#include "base/files.h"
#include "base/text.h"
#include "origin/bplist.h"
#include "platform/platform.h"

namespace qvl::origin {

namespace {

// The attribute's value; empty when it is absent, empty, larger than
// kMaxAttr or unreadable.
std::string ReadAttr(const std::string& path, std::string_view mac_name) {
  std::string buf(kMaxAttr, '\0');
  const std::string name = platform::Xattr(mac_name);
  // A value larger than the buffer makes getxattr fail instead of cutting it short, so it ends up
  // treated like an absent one.
  ssize_t n = getxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool Useful(const std::string& address) {
  return !address.empty() && !EqualFold(address, "about:internet") && !EqualFold(address, "about:blank");
}

}  // namespace

std::string Clean(std::string_view text) {
  text = TrimSpace(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    const bool control = r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F);
    if (r.valid && !control && r.r != 0xFFFD) out.append(text.substr(0, r.width));
    text.remove_prefix(r.width);
  }
  if (out.size() <= kMaxText) return out;
  // out is longer than kMaxText here, so out[cut] exists. With "x" and 250 two-byte letters, byte
  // 400 is the second half of a letter and the cut moves to 399. The ellipsis comes on top of the
  // limit.
  size_t cut = kMaxText;
  // Back up to the start of a character (never onto a continuation byte).
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

std::string Origin::Where() const {
  if (!URL.empty()) return URL;
  if (!Referrer.empty()) return Referrer;
  if (!Via.empty()) return "the internet, by " + Via;
  return "the internet";
}

std::string Origin::Line(std::string_view file) const {
  std::string line = "Downloaded from: " + Where();
  if (!EqualFold(File, file)) line += " (" + std::string(BaseName(File)) + ")";
  return line;
}

std::string Where(const std::optional<Origin>& o) { return o ? o->Where() : std::string(); }
std::string Line(const std::optional<Origin>& o, std::string_view file) { return o ? o->Line(file) : std::string(); }

std::optional<Origin> Of(const std::string& path) {
  Origin o;
  o.File = path;
  const std::string quarantine = ReadAttr(path, kQuarantine);
  if (!quarantine.empty()) {
    auto fields = Split(quarantine, ";");
    if (fields.size() >= 3) o.Via = Clean(fields[2]);
  }
  const std::string froms = ReadAttr(path, kWhereFroms);
  if (!froms.empty()) {
    auto list = plistStrings(froms);
    if (!list.empty()) {
      // The two addresses are judged separately: a placeholder in first place leaves URL empty but
      // still lets the referrer through.
      if (std::string url = Clean(list[0]); Useful(url)) o.URL = std::move(url);
      if (list.size() > 1)
        if (std::string ref = Clean(list[1]); Useful(ref)) o.Referrer = std::move(ref);
    }
  }
  // The raw quarantine text is tested, not Via: a mark that names no program still shows that the
  // file was downloaded.
  if (quarantine.empty() && o.URL.empty() && o.Referrer.empty()) return std::nullopt;
  return o;
}

std::optional<Origin> Find(const std::vector<std::string>& paths) {
  // Points into paths, which outlives this call, so no path is copied.
  std::vector<const std::string*> tried;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    bool seen = false;
    for (const std::string* t : tried) seen = seen || EqualFold(*t, p);
    if (seen) continue;
    tried.push_back(&p);
    if (auto o = Of(p)) return o;
  }
  return std::nullopt;
}

}  // namespace qvl::origin
