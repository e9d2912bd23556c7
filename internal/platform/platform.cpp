/*
 * Answers questions about the Linux host from text: which UIDs belong to people, which paths are
 * devices or terminals, and what is mounted. The parsers take text as an argument and do no I/O,
 * while thin callers such as PersonUIDs and MountTable read the system files and hand them over.
 * Unusable lines in those system files are skipped, whereas a damaged watch hint is rejected
 * whole. The UID range is the only state cached here.
 */
#include "platform/platform.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace qvl::platform {

Error Unsupported(std::string_view feature) {
  return Error::Wrapping(std::string(feature) + " is " + ErrNotSupported.Text(), ErrNotSupported);
}

// Keys that are absent or malformed keep the UIDRange defaults, and a repeated key takes its last
// valid value.
UIDRange ParseLoginDefs(std::string_view text) {
  UIDRange r;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sp);
    std::string_view val = TrimSpace(line.substr(sp));
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), v);
    // The number must fill the whole value, so "1000" is accepted but "1000 # note" leaves the
    // range untouched.
    if (ec != std::errc() || p != val.data() + val.size()) continue;
    if (key == "UID_MIN") r.min = v;
    if (key == "UID_MAX") r.max = v;
  }
  return r;
}

// The file is read once per process, so later edits go unnoticed; if the read fails, the defaults
// stay for good. call_once makes concurrent first callers wait until the range is filled.
UIDRange PersonUIDs() {
  static UIDRange range;
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto text = ReadFile("/etc/login.defs")) range = ParseLoginDefs(*text);
  });
  return range;
}

bool IsPerson(uint32_t uid) {
  const UIDRange r = PersonUIDs();
  // 65534 is excluded even when UID_MAX is set high enough to include it.
  return uid != 65534 && uid >= r.min && uid <= r.max;
}

bool IsTerminal(std::string_view path) {
  for (auto p : kTerminalPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::string Xattr(std::string_view mac_name) { return std::string(kXattrPrefix) + std::string(mac_name); }

bool IsDevicePath(std::string_view path) {
  // The match ends at a path component: "/dev" and "/dev/sda" pass, "/developer" does not.
  for (std::string_view dir : {"/dev", "/proc", "/sys"})
    if (path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) return true;
  return false;
}

namespace {
std::string EsloggerDir() {
  const char* dir = getenv(std::string(kEsloggerDirVar).c_str());
  // A variable set to the empty string counts as unset.
  return dir && *dir ? std::string(dir) : std::string(kEsloggerDir);
}
}  // namespace

std::string FullDiskAccessFlag() { return JoinPath(EsloggerDir(), "full-disk-access"); }

std::string WatchHintFile() { return JoinPath(EsloggerDir(), "watched-paths"); }

std::string MakeWatchHint(const std::vector<std::string>& paths) {
  std::string out(kWatchHintHeader);
  for (const std::string& p : paths) {
    // ParseWatchHint rejects empty entries, and an embedded NUL would split one path into two.
    if (p.empty() || p.find('\0') != std::string::npos) continue;
    out += p;
    out += '\0';
  }
  return out;
}

// A bare header gives an empty list, which differs from nullopt for a bad header or entry.
std::optional<std::vector<std::string>> ParseWatchHint(std::string_view text) {
  if (!text.starts_with(kWatchHintHeader)) return std::nullopt;
  text.remove_prefix(kWatchHintHeader.size());
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos || end == 0) return std::nullopt;  // cut short, or an empty entry
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string Program(std::string_view mac_path) {
  if (auto it = Programs.find(mac_path); it != Programs.end()) return it->second;
  return std::string(mac_path);
}

std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // Capping the first digit at 3 keeps the value within one byte: "\040" gives 0*64 + 4*8 + 0
      // = 32, a space. Anything else is copied literally, backslash included.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool MountEntry::HasSuperOption(std::string_view name) const {
  // Options are compared whole, so "subvol" does not match "subvol=/home".
  for (const std::string& o : Split(super_options, ","))
    if (o == name) return true;
  return false;
}

std::vector<MountEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (const std::string& line : Split(text, "\n")) {
    // id parent major:minor root point options [optional...] - fstype source super-options
    const std::vector<std::string> f = Split(TrimSpace(line), " ");
    // The number of optional fields varies, so the fields after them are found relative to the
    // "-", which can come no earlier than index 6.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 7 || dash == f.end() || dash + 1 == f.end() || dash - f.begin() < 6) continue;
    MountEntry m;
    const std::string& mm = f[2];
    const size_t colon = mm.find(':');
    if (colon == std::string::npos ||
        std::from_chars(mm.data(), mm.data() + colon, m.major).ec != std::errc() ||
        std::from_chars(mm.data() + colon + 1, mm.data() + mm.size(), m.minor).ec != std::errc())
      continue;
    // Unescaping has to follow the split on spaces, or a decoded space would break the path into
    // two fields.
    m.root = UnescapeMountPath(f[3]);
    m.point = UnescapeMountPath(f[4]);
    m.fstype = *(dash + 1);
    if (dash + 3 < f.end()) m.super_options = *(dash + 3);
    // Only the per-mount options count here; an "ro" in the super options leaves read_only
    // unchanged.
    for (const std::string& o : Split(f[5], ","))
      if (o == "ro") m.read_only = true;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<MountEntry>> MountTable() {
  auto text = ReadFile("/proc/self/mountinfo");
  if (!text) return Fail(text.error());
  return ParseMountinfo(*text);
}

}  // namespace qvl::platform
