// Fake profiles inside real browsers: reading the browsers' profile indexes
// and folders to tell whether a browser has come near a fake profile, and
// finding names for new ones.

#include "baits/embedded.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>

#include "baits/content.h"
#include "baits/internal.h"
#include "baits/owner.h"
#include "base/files.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces

namespace {

using config::UserInfo;

// The part of "Local State" that is read.
struct localStateProfile {
  std::set<std::string> info_cache;  // member names only
  int64_t profiles_created = 0;
};
struct localState {
  localStateProfile profile;
};

}  // namespace

}  // namespace qvl::baits

namespace qvl::jsonf {

template <>
struct TableOf<baits::localStateProfile> {
  static constexpr const char* kName = "localState.profile";
  static const Table<baits::localStateProfile>& Get() {
    using R = baits::localStateProfile;
    // The members' values are whole profile records the browser keeps; only
    // their names matter here, so nothing else is kept.
    Field<R> info_cache{
        "info_cache",
        Mode::Always,
        true,
        [](const R& r) { return r.info_cache.empty(); },
        [](const R& r) {
          Json o = Json::object();
          for (const auto& name : r.info_cache) o[name] = Json::object();
          return o;
        },
        [](const Json& j, R& r, std::string_view) -> Status {
          if (!j.is_object()) return Fail(TypeError(j, "localState.profile.info_cache", "object"));
          for (const auto& [name, value] : j.items()) r.info_cache.insert(name);
          return Ok();
        },
    };
    static const Table<R> t = {info_cache, F("profiles_created", &R::profiles_created)};
    return t;
  }
};

template <>
struct TableOf<baits::localState> {
  static constexpr const char* kName = "localState";
  static const Table<baits::localState>& Get() {
    static const Table<baits::localState> t = {F("profile", &baits::localState::profile)};
    return t;
  }
};

}  // namespace qvl::jsonf

namespace qvl::baits {

namespace {

constexpr std::string_view kFirefoxChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kFirefoxSuffix = ".default-release-1";
constexpr int kTries = 60;
// A browser counts its profiles in a 32-bit number; a larger count can only
// come from a damaged file and is held here so that sums cannot overflow.
constexpr int64_t kMaxCreated = std::numeric_limits<int32_t>::max();

bool firefoxKind(const Spec& spec) { return spec.profilesFile() == "profiles.ini"; }

// The browser's user-data folder; "" for a kind outside browsers and for a
// person whose folders are unknown (a relative path would be looked up
// wherever this process happens to be).
std::string userData(const Spec& spec, const UserInfo& person) {
  if (!spec.Inside) return {};
  std::string root = spec.Inside(person);
  return root.starts_with("/") ? paths::Lexical(root) : std::string();
}

// The folder that holds the browser's profile folders.
std::string profilesDir(const Spec& spec, const std::string& root) {
  return spec.ProfileDir.empty() ? root : paths::Lexical(JoinPath(root, spec.ProfileDir));
}

// Calls fn with each entry of a folder ("." and ".." left out) in listing
// order until fn answers false. `dir` tells a folder, without following a
// link. False when the folder can't be opened or reading failed before any
// entry came.
bool eachEntry(const std::string& path, bool follow_link,
               const std::function<bool(const std::string& name, bool dir)>& fn) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool any = false;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (!e) {
      if (errno != 0 && !any) {
        closedir(d);
        return false;
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!fn(name, dir)) break;
  }
  closedir(d);
  return true;
}

// The browser's own count of profiles it has made, as the numbering uses it.
int64_t createdCount(const RegisteredProfiles& index) { return std::min(index.created, kMaxCreated); }

// The number of a "Profile %d" folder name.
std::optional<int64_t> profileNumber(std::string_view folder) {
  constexpr std::string_view prefix = "Profile";
  if (!folder.starts_with(prefix)) return std::nullopt;
  folder.remove_prefix(prefix.size());
  while (!folder.empty() && (folder.front() == ' ' || folder.front() == '\t')) folder.remove_prefix(1);
  if (folder.starts_with("+")) folder.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(folder.data(), folder.data() + folder.size(), n);
  if (ec != std::errc() || end == folder.data()) return std::nullopt;
  return n;
}

// A name is free in a folder when nothing is there under it and the browser
// hasn't registered it. Names are compared as they are: file names are
// case-sensitive here, so a name that differs only in case is another folder.
// A lookup that fails for another reason than absence counts as free: the
// planting itself never writes over anything. Without a folder (the person's
// folders are unknown) only the registered names are checked.
class FreeNames {
 public:
  FreeNames(std::string dir, std::set<std::string> registered)
      : dir_(std::move(dir)), registered_(std::move(registered)) {}

  bool Free(const std::string& name) const {
    if (registered_.contains(name)) return false;
    if (dir_.empty()) return true;
    struct stat st {};
    return lstat(JoinPath(dir_, name).c_str(), &st) != 0;
  }

 private:
  std::string dir_;
  std::set<std::string> registered_;
};

}  // namespace

namespace detail {
const std::set<std::string>& profileFiles() {
  static const std::set<std::string> files = {
      "preferences",
      "secure preferences",
      "history",
      "favicons",
      "top sites",
      "bookmarks",
      "accountbookmarks",
      "google profile picture.png",
      "affiliation database",
      "login data",
      "login data for account",
      "web data",
      "cookies",
      "google profile.ico",
  };
  return files;
}

bool versionName(std::string_view name) {
  const std::vector<std::string> parts = Split(name, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 6) return false;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return true;
}

RegisteredProfiles readLocalState(const std::string& user_data, const UserInfo& person) {
  auto text = ReadUserFile(JoinPath(user_data, "Local State"), kLocalStateLimit, person);
  if (!text) return {};
  localState doc;
  if (!jsonf::Unmarshal(*text, doc)) return {};
  return {std::move(doc.profile.info_cache), doc.profile.profiles_created, true};
}

std::set<std::string> firefoxProfiles(const std::string& user_data, const UserInfo& person) {
  std::set<std::string> out;
  auto text = ReadUserFile(JoinPath(user_data, "profiles.ini"), kProfilesIniLimit, person);
  if (!text) return out;
  // Trimming each line also takes away the CR of a CR LF line end.
  for (const auto& raw : Split(*text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with("Path=")) continue;
    line.remove_prefix(5);
    if (std::string_view name = BaseName(line); !name.empty()) out.emplace(name);
  }
  return out;
}
}  // namespace detail

std::string ProfilesIndex(const Spec& spec, const UserInfo& person) {
  if (!spec.Inside) return {};
  return paths::Lexical(JoinPath(spec.Inside(person), spec.profilesFile()));
}

bool Adopted(const Spec& spec, const UserInfo& person) {
  const std::string root = userData(spec, person);
  if (root.empty()) return false;
  if (firefoxKind(spec)) return firefoxProfiles(root, person).contains(firefoxFolder(spec.ID, person));
  const RegisteredProfiles index = readLocalState(root, person);
  return index.ok && index.names.contains(ProfileFolder(spec.ID, person));
}

bool TakenOver(const Spec& spec, const UserInfo& person) {
  if (userData(spec, person).empty() || !spec.Files) return false;
  const std::vector<FileSpec> files = spec.Files(person);
  if (files.empty()) return false;
  const std::string folder(DirName(paths::Lexical(files.front().Path)));
  std::set<std::string> ours;
  for (const auto& f : files) {
    const std::string path = paths::Lexical(f.Path);
    if (!path.starts_with(folder + "/")) continue;
    const std::string rest = path.substr(folder.size() + 1);
    ours.insert(rest.substr(0, rest.find('/')));
  }
  // Names as they are: an entry that differs from one of ours only in case is
  // another file, so it is the browser's.
  int foreign = 0;
  const bool listed = eachEntry(folder, true, [&](const std::string& name, bool) {
    const std::string low = ToLower(name);
    if (low.ends_with("-journal") || low.ends_with("-wal") || low.ends_with("-shm")) return true;
    if (!ours.contains(name)) ++foreign;
    return foreign < 2;
  });
  return listed && foreign >= 2;
}

bool Crowded(const Spec& spec, const UserInfo& person) {
  // Firefox names new profiles at random: nothing it makes can come near ours.
  if (firefoxKind(spec)) return false;
  const std::string root = userData(spec, person);
  if (root.empty()) return false;
  const auto number = profileNumber(ProfileFolder(spec.ID, person));
  if (!number) return false;
  const RegisteredProfiles index = readLocalState(root, person);
  if (!index.ok) return false;
  const int64_t created = index.created <= 0 ? 1 : createdCount(index);
  return *number <= created + 4;
}

std::string FreeProfile(const Spec& spec, const UserInfo& person) {
  if (!spec.Inside) return {};
  const std::string root = userData(spec, person);
  const std::string dir = root.empty() ? root : profilesDir(spec, root);
  std::set<std::string> names;
  if (firefoxKind(spec)) {
    if (!root.empty()) names = firefoxProfiles(root, person);
    const FreeNames free(dir, names);
    for (int i = 0; i < kTries; ++i) {
      std::string name = randAlnum(8, kFirefoxChars) + std::string(kFirefoxSuffix);
      if (free.Free(name)) return name;
    }
  }
  // Numbered names, well above the browser's own count.
  const RegisteredProfiles index = root.empty() ? RegisteredProfiles{} : readLocalState(root, person);
  names.insert(index.names.begin(), index.names.end());
  const int64_t base = std::max<int64_t>(createdCount(index) + 8, 12);
  const FreeNames free(dir, names);
  for (int i = 0; i < kTries; ++i) {
    std::string name = "Profile " + std::to_string(base + rint(20));
    if (free.Free(name)) return name;
  }
  return "Profile " + std::to_string(base + rint(900) + 20);
}

std::vector<SnapshotCopy> SnapshotCopies(const std::string& path, const Spec& spec, const UserInfo& person) {
  const std::string root = userData(spec, person);
  if (root.empty() || firefoxKind(spec)) return {};
  const std::string clean = paths::Lexical(path);
  if (!clean.starts_with(root + "/")) return {};
  const std::vector<std::string> parts = Split(std::string_view(clean).substr(root.size() + 1), "/");
  if (parts.size() != 2 || !EqualFold(parts[0], ProfileFolder(spec.ID, person))) return {};
  if (!profileFiles().contains(ToLower(parts[1]))) return {};

  // The snapshot folder itself, never a link to one; 64 versions at most.
  constexpr size_t kMaxEntries = 64;
  const std::string snapshots = JoinPath(root, "Snapshots");
  std::vector<std::pair<std::string, bool>> entries;
  const bool listed = eachEntry(snapshots, false, [&](const std::string& name, bool dir) {
    entries.emplace_back(name, dir);
    return entries.size() <= kMaxEntries;
  });
  if (!listed || entries.size() > kMaxEntries) return {};
  std::vector<SnapshotCopy> out;
  for (const auto& [name, dir] : entries) {
    if (!dir || !versionName(name)) continue;
    SnapshotCopy c;
    c.Version = JoinPath(snapshots, name);
    c.Folder = JoinPath(c.Version, parts[0]);
    c.Path = JoinPath(c.Folder, parts[1]);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qvl::baits
