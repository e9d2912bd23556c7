// The desktop app. This copy of qvl carries no desktop app: the install step
// says so, and the uninstall takes away only a bundle that is the system's
// own (its program is this system's, reached without following links).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "install/install.h"
#include "install/internal.h"
#include "paths/paths.h"

namespace qvl::install {

namespace {
std::atomic<bool> spare{false};
}  // namespace

void SpareCallingApp() { spare = true; }

namespace detail {

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  closedir(d);
  return out;
}

Result<std::string> appStep() {
  struct stat st {};
  if (lstat(paths::InstalledApp().c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return std::string("in Applications as \"QVL\"");
  return std::string("not included in this copy of qvl: there is no desktop app for this system yet");
}

Status removeApp() {
  const std::string bundle = paths::AppBundle();
  struct stat st {};
  if (lstat(bundle.c_str(), &st) != 0) return Ok();
  const std::string marker = JoinPath(bundle, "Contents/Info.plist");
  auto text = ReadFile(marker);
  if (!S_ISDIR(st.st_mode) || !text || text->find("com.brisvane.app") == std::string::npos)
    return Fail(Error::Refusal(fmt::format("{} isn't QVL's own app: it was left as it is", bundle)));
  std::error_code ec;
  std::filesystem::remove_all(bundle, ec);  // removes links themselves, never what they point to
  if (ec) return Fail(Error::Path("remove", bundle, ec.value()));
  return Ok();
}

}  // namespace detail
}  // namespace qvl::install
