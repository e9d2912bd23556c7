/*
 * Keeps the steps still left of a tour in a small JSON file, so that they can be taken up later.
 * WriteAt and LeftAt both pass their list through Reduce and Finished, so unknown names and
 * duplicates drop out on either side. A finished tour has no file: WriteAt removes it through
 * ClearAt.
 */
#include "tour/tour.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hooks.h"
#include "paths/paths.h"

namespace qvl::tour {

namespace {

// Known steps, each once, in tour order.
std::vector<std::string> Reduce(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& s : Steps())
    if (std::find(given.begin(), given.end(), s) != given.end()) out.push_back(s);
  return out;
}

// True for an empty list too, and when only "updates" is left.
bool Finished(const std::vector<std::string>& steps) {
  return std::all_of(steps.begin(), steps.end(), [](const std::string& s) { return s == "updates"; });
}

}  // namespace

const std::vector<std::string>& Steps() {
  static const std::vector<std::string> s = {"phone", "clipboard", "miners", "virozurav", "updates"};
  return s;
}

Status WriteAt(const std::string& path, const std::vector<std::string>& steps, Time at) {
  const auto left = Reduce(steps);
  if (Finished(left)) return ClearAt(path);
  nlohmann::ordered_json j;
  j["left"] = left;
  j["at"] = at.UTC().RFC3339();
  const std::string text = j.dump() + "\n";
  return WriteFileAtomic(path, text);
}

std::vector<std::string> LeftAt(const std::string& path) {
  // lstat doesn't follow a symbolic link, so a link counts as no record, like anything else that
  // isn't a small regular file.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return {};
  auto text = ReadFile(path);
  if (!text) return {};
  std::vector<std::string> left;
  try {
    const auto j = nlohmann::json::parse(*text);
    // The record, or the bare list the installer has written so far.
    const auto& list = j.is_object() ? j.at("left") : j;
    for (const auto& e : list)
      if (e.is_string()) left.push_back(e.get<std::string>());
  } catch (const std::exception&) {
    // Broken JSON or an object without "left" reads as nothing left.
    return {};
  }
  left = Reduce(left);
  if (Finished(left)) return {};
  return left;
}

Status ClearAt(const std::string& path) {
  // A file that is already gone counts as cleared.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  return Ok();
}

Status Write(const std::vector<std::string>& steps) { return WriteAt(paths::TourFile(), steps, Now()); }
std::vector<std::string> Left() { return LeftAt(paths::TourFile()); }
Status Clear() { return ClearAt(paths::TourFile()); }

}  // namespace qvl::tour
