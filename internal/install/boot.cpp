// Starting the service at boot where systemd doesn't. The launchd stand-in
// keeps its jobs under /run, which a reboot empties, and nothing starts them
// again: `launchctl boot` does, run at boot from root's crontab where cron is
// installed, else from /etc/rc.local. Where systemd is the init system the
// service is a unit that systemd starts itself, and nothing is added.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::install::detail {

namespace {

// Ends every line the install adds, and tells them from everyone else's.
constexpr std::string_view kMark = "  # Quorvel: starts its background service at boot";
constexpr std::string_view kShebang = "#!/bin/sh\n";

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string crontabFile() { return paths::Root() + "/var/spool/cron/crontabs/root"; }
std::string rcLocal() { return paths::Root() + "/etc/rc.local"; }

struct Lines {
  std::vector<std::string> lines;
  bool ours = false;  // a line of ours was found
};

// The file's lines without one of ours.
Lines others(std::string_view text) {
  Lines out;
  std::vector<std::string> parts = Split(text, "\n");
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  for (auto& l : parts) {
    if (std::string_view(l).ends_with(kMark)) out.ours = true;
    else out.lines.push_back(std::move(l));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The file as it is: nothing when it doesn't exist; refused when it is a link
// or not a regular file (nothing is written through a link).
struct Existing {
  bool exists = false;
  struct stat st {};
  std::string text;
};
Result<Existing> look(const std::string& path) {
  Existing e;
  if (lstat(path.c_str(), &e.st) != 0) {
    if (errno == ENOENT) return e;
    return Fail(Error::Path("stat", path, errno));
  }
  if (S_ISLNK(e.st.st_mode)) return Fail(Error::Refusal(fmt::format("{} is a link: left as it is", path)));
  if (!S_ISREG(e.st.st_mode)) return Fail(Error::Refusal(fmt::format("{} isn't a regular file: left as it is", path)));
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  e.exists = true;
  e.text = std::move(*text);
  return e;
}

// Replaced whole, with the owner and mode it had (or was given).
Status replace(const std::string& path, std::string_view text, uid_t uid, gid_t gid, mode_t mode) {
  if (auto st = WriteFileAtomic(path, text); !st) return st;
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
    return Fail(Error::Path("chmod", path, errno));
  return Ok();
}

Status add(const std::string& path, const std::string& line, bool rc) {
  auto e = look(path);
  if (!e) return Fail(e.error());
  if (!e->exists) {
    gid_t gid = 0;
    if (!rc)
      if (const group* g = getgrnam("crontab")) gid = g->gr_gid;
    return replace(path, rc ? std::string(kShebang) + line + "\n" : line + "\n", 0, rc ? 0 : gid, rc ? 0755 : 0600);
  }
  if (rc && !(e->st.st_mode & S_IXUSR))
    return Fail(Error::Refusal(fmt::format(
        "{} isn't executable, so nothing in it runs at boot: make it executable, or start the service after each "
        "restart with `{} boot`",
        path, platform::Program("/bin/launchctl"))));
  Lines l = others(e->text);
  std::vector<std::string> lines = l.lines;
  // Before the script's final "exit 0", where there is one.
  size_t at = lines.size();
  if (rc)
    for (size_t i = lines.size(); i-- > 0;) {
      const std::string_view t = TrimSpace(lines[i]);
      if (t.empty()) continue;
      if (t == "exit 0") at = i;
      break;
    }
  lines.insert(lines.begin() + static_cast<long>(at), line);
  const std::string text = joined(lines);
  if (text == e->text) return Ok();
  return replace(path, text, e->st.st_uid, e->st.st_gid, e->st.st_mode & 07777);
}

Status remove(const std::string& path, bool rc) {
  auto e = look(path);
  if (!e || !e->exists) return Ok();  // nothing of ours can be read there, so nothing is removed
  Lines l = others(e->text);
  if (!l.ours) return Ok();
  const std::string text = joined(l.lines);
  // A file that holds nothing else was the install's own.
  if (text.empty() || (rc && text == kShebang)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", path, errno));
    return Ok();
  }
  return replace(path, text, e->st.st_uid, e->st.st_gid, e->st.st_mode & 07777);
}

}  // namespace

std::string bootCommand() { return shellQuoted(platform::Program("/bin/launchctl")) + " boot"; }

Result<std::string> addBootStart() {
  if (isDir(paths::Root() + std::string(platform::kSystemdMarker))) return std::string();
  if (isDir(std::string(DirName(crontabFile())))) {
    // cron reads "%" in a command as a line break.
    std::string cmd;
    for (char c : bootCommand()) cmd += c == '%' ? std::string("\\%") : std::string(1, c);
    if (auto st = add(crontabFile(), "@reboot " + cmd + std::string(kMark), false); !st) return Fail(st.error());
    return crontabFile();
  }
  if (auto st = add(rcLocal(), bootCommand() + " || true" + std::string(kMark), true); !st) return Fail(st.error());
  return rcLocal();
}

Status removeBootStart() {
  std::vector<std::string> errs;
  if (auto st = remove(crontabFile(), false); !st) errs.push_back(st.error().Text());
  if (auto st = remove(rcLocal(), true); !st) errs.push_back(st.error().Text());
  if (!errs.empty()) return Fail(JoinStrings(errs, "; "));
  return Ok();
}

}  // namespace qvl::install::detail
