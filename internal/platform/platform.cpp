#include "platform/platform.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace qvl::platform {

Error Unsupported(std::string_view feature) {
  return Error::Wrapping(std::string(feature) + " is " + ErrNotSupported.Text(), ErrNotSupported);
}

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
    if (ec != std::errc() || p != val.data() + val.size()) continue;
    if (key == "UID_MIN") r.min = v;
    if (key == "UID_MAX") r.max = v;
  }
  return r;
}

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
  return uid != 65534 && uid >= r.min && uid <= r.max;
}

bool IsTerminal(std::string_view path) {
  for (auto p : kTerminalPrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

std::string Xattr(std::string_view mac_name) { return std::string(kXattrPrefix) + std::string(mac_name); }

bool IsDevicePath(std::string_view path) {
  for (std::string_view dir : {"/dev", "/proc", "/sys"})
    if (path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')) return true;
  return false;
}

namespace {
std::string EsloggerDir() {
  const char* dir = getenv(std::string(kEsloggerDirVar).c_str());
  return dir && *dir ? std::string(dir) : std::string(kEsloggerDir);
}
}  // namespace

std::string FullDiskAccessFlag() { return JoinPath(EsloggerDir(), "full-disk-access"); }

std::string WatchHintFile() { return JoinPath(EsloggerDir(), "watched-paths"); }

std::string MakeWatchHint(const std::vector<std::string>& paths) {
  std::string out(kWatchHintHeader);
  for (const std::string& p : paths) {
    if (p.empty() || p.find('\0') != std::string::npos) continue;
    out += p;
    out += '\0';
  }
  return out;
}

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

}  // namespace qvl::platform
