#include "paths/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"

namespace qvl::paths {

namespace {
std::string At(std::string_view p) { return Root() + std::string(p); }
}  // namespace

std::string SupportDir() { return At(kSupportDir); }
std::string DataDir() { return SupportDir() + "/Data"; }
std::string InstallDir() { return SupportDir() + "/Brisvane.app/Contents/MacOS"; }
std::string InstalledCLI() { return InstallDir() + "/brisvc"; }
std::string InstalledService() { return InstalledCLI(); }
std::string AppBundle() { return At(kAppBundle); }
std::string InstalledApp() { return AppBundle() + "/Contents/MacOS/qvl-app"; }
std::string ConfigFile() { return DataDir() + "/config.json"; }
std::string StateFile() { return DataDir() + "/state.json"; }
std::string SecretsFile() { return DataDir() + "/secrets.json"; }
std::string AlertsDir() { return DataDir() + "/alerts"; }
std::string EvidenceDir() { return DataDir() + "/evidence"; }
std::string LogFile() { return DataDir() + "/service.log"; }
std::string TestFile() { return DataDir() + "/pending-test.json"; }
std::string TestPhoneFile() { return DataDir() + "/test-phone.json"; }
std::string ClipboardTestFile() { return DataDir() + "/clipboard-test.json"; }
std::string AppDir() { return DataDir() + "/app"; }
std::string AppWelcomedFile() { return AppDir() + "/welcomed"; }
std::string TourFile() { return DataDir() + "/welcome-tour.json"; }
std::string WhatsNewFile() { return DataDir() + "/whats-new.json"; }
std::string PublicDir() { return DataDir() + "/public"; }
std::string PublicStatusFile() { return PublicDir() + "/status.json"; }

std::string Lexical(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// File names are compared exactly: on a file system that tells case apart
// /Users/ann/x and /Users/Ann/x are two files, and a program named like
// ours but for the case is not ours. The same holds for names that differ
// only in their Unicode normalisation or by a trailing dot: they are other
// files here, so nothing is folded before comparing.
std::string Clean(std::string_view path) { return Lexical(path); }

namespace {

// The path is already its own Lexical form: not empty, no empty, "." or ".."
// part, no trailing slash but for the root.
bool isLexical(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p.front() == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// Stored paths are nearly always clean already: those are compared as they
// stand, without the two copies cleaning takes (a look through thousands of
// recorded programs made it allocate tens of thousands of times).
bool Same(std::string_view a, std::string_view b) {
  if (isLexical(a) && isLexical(b)) return a == b;
  return Lexical(a) == Lexical(b);
}

bool Under(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  std::string d = Lexical(dir);
  if (d.back() != '/') d += '/';
  return Lexical(path).starts_with(d);
}

namespace {

bool IsDevice(std::string_view stem) {
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"})
    if (stem == n) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view rest = stem.substr(3);
  if (rest.empty()) return false;
  Rune d = DecodeRune(rest);
  if (static_cast<size_t>(d.width) != rest.size()) return false;
  return (d.r >= '0' && d.r <= '9') || d.r == U'\u00B9' || d.r == U'\u00B2' || d.r == U'\u00B3';
}

}  // namespace

Status WinName(std::string_view part) {
  if (part.empty() || part == "." || part == "..")
    return Fail(Error::Refusal(fmt::format("the path has an empty or odd part ({})", Quote(part))));
  if (part.size() >= 256) return Fail(Error::Refusal(fmt::format("{} is too long for a file name", Quote(part))));
  for (std::string_view s = part; !s.empty();) {
    Rune d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.r < 0x20 || (d.r < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(d.r)) !=
                                         std::string_view::npos))
      return Fail(Error::Refusal(fmt::format("{} has a character a file name can't have", Quote(part))));
  }
  if (part.back() == '.' || part.back() == ' ')
    return Fail(Error::Refusal(fmt::format("{} ends in a dot or a space", Quote(part))));
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (IsDevice(ToUpper(stem)))
    return Fail(Error::Refusal(fmt::format("{} is the name of a device on Windows", Quote(part))));
  return Ok();
}

namespace {

// The path cut at its last slash before `limit` bytes: the part before it
// and the rest; none when no slash is there (a first part too long).
std::optional<std::pair<std::string_view, std::string_view>> cutBefore(std::string_view path, size_t limit) {
  const size_t cut = path.rfind('/', limit - 1);
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  return std::pair{path.substr(0, cut), path.substr(cut + 1)};
}

int openBeneath(int dirfd, const std::string& rest, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, rest.c_str(), &how, sizeof how));
}

}  // namespace

Result<File> OpenRegular(const std::string& path) {
  // The kernel takes no path of PATH_MAX bytes or more in one piece, though
  // files lie deeper than that. Such a path is opened in steps: its head the
  // usual way, then the rest below it, each step shorter than PATH_MAX,
  // through no link and never out of the folder reached so far.
  std::string_view head = path, tail;
  if (path.size() >= PATH_MAX) {
    auto parts = cutBefore(path, PATH_MAX);
    if (!parts) return Fail(Error::Path("open", path, ENAMETOOLONG));
    std::tie(head, tail) = *parts;
  }
  char buf[PATH_MAX];
  if (!realpath(std::string(head).c_str(), buf)) return Fail(Error::Path("lstat", path, errno));
  const std::string resolved = buf;
  // With no link below the head, where the file lies is known from the text.
  if (platform::IsDevicePath(tail.empty() ? resolved : Lexical(resolved + "/" + std::string(tail))))
    return Fail(Error::Path("open", path, ErrNotOrdinary));
  open_how how{};
  how.flags = (tail.empty() ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, resolved.c_str(), &how, sizeof how));
  while (fd >= 0 && !tail.empty()) {
    std::string step(tail);
    uint64_t flags = O_RDONLY | O_NONBLOCK;
    if (tail.size() >= PATH_MAX) {
      auto parts = cutBefore(tail, PATH_MAX);
      if (!parts) {
        ::close(fd);
        return Fail(Error::Path("open", path, ENAMETOOLONG));
      }
      step = std::string(parts->first);
      tail = parts->second;
      flags = O_PATH | O_DIRECTORY;
    } else {
      tail = {};
    }
    const int next = openBeneath(fd, step, flags);
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error::Path("open", path, ErrNotOrdinary));
  return f;
}

std::optional<std::string> FileID(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The device number is taken as the signed 32-bit number it is on macOS, so
  // an identity reads the same whichever side wrote it.
  const auto dev = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
  return fmt::format("{:x}:{:x}", dev, static_cast<uint64_t>(st.st_ino));
}

}  // namespace qvl::paths
