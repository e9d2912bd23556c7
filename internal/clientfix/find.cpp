// Finding a person's Discord startup files: under each variant's data
// folder, every version's modules folder, its core module folders, and the
// index.js inside.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/text.h"
#include "clientfix/internal.h"

namespace qvl::clientfix {

namespace {

// `name` becomes the Client shown to the person, `folder` is looked for under Application Support.
struct Variant {
  std::string_view name, folder;
};
// The order here isn't the order of the search: Roots puts the variants into a map by name, where
// Canary and Development come before PTB.
constexpr std::array<Variant, 4> kVariants = {{{"Discord", "discord"},
                                               {"Discord PTB", "discordptb"},
                                               {"Discord Canary", "discordcanary"},
                                               {"Discord Development", "discorddevelopment"}}};

// The profile folder without slashes at its end: "/home/" gives "/home", while "/" alone stays. An
// empty profile stays empty, and Roots and ModFiles return nothing for it.
std::string home(const config::UserInfo& person) {
  std::string h = person.Profile;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

// Sub-folders (never links) of `dir` whose name passes `ok`, in listing order.
std::vector<std::string> folders(const ReadDir& list, const std::string& dir,
                                 const std::function<bool(std::string_view)>& ok) {
  std::vector<std::string> out;
  auto entries = list(dir);
  // A folder that can't be listed, such as that of a variant not installed, counts as having no
  // sub-folders, so Find goes on with the next one.
  if (!entries) return out;
  // The type is checked as well as Dir, because a lister handed in by the caller might set Dir for
  // a link to a folder.
  for (const auto& e : *entries)
    if (e.Dir && e.Type != S_IFLNK && ok(e.Name)) out.push_back(JoinPath(dir, e.Name));
  return out;
}

}  // namespace

// Lists one folder without "." and "..", sorted by name. Each entry carries its type bits, which
// folders and fileIn use to leave out links and special files.
Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  // Zeroed first, since openat2 refuses a structure with stray values in the fields not set here.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Refuses a link in any part of the path, where O_NOFOLLOW would look at the last part alone.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  // Once this succeeds the descriptor belongs to `d`, and closedir closes both. If it fails the
  // descriptor is still open and must be closed here.
  DIR* d = fdopendir(fd);
  if (!d) {
    // Kept before close, which may change errno.
    const int e = errno;
    close(fd);
    return Fail(Error::Path("open", path, e));
  }
  std::vector<DirEntry> out;
  while (const dirent* de = readdir(d)) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = 0;
    switch (de->d_type) {
      case DT_DIR: type = S_IFDIR; break;
      case DT_REG: type = S_IFREG; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_BLK: type = S_IFBLK; break;
      case DT_CHR: type = S_IFCHR; break;
      default: {
        // Some file systems give no type in the listing. It is then asked for relative to the open
        // folder, without following a link. If that fails the type stays 0: not a folder, but
        // still a file to fileIn.
        struct stat st {};
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
      }
    }
    out.push_back(DirEntry{.Name = std::string(name), .Dir = type == S_IFDIR, .Type = type});
  }
  closedir(d);
  // readdir promises no order. Sorting makes the files found, and the pick among names that differ
  // in letter case, the same on each run.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

std::map<std::string, std::string> Roots(std::string_view, const config::UserInfo& person) {
  std::map<std::string, std::string> out;
  const std::string h = home(person);
  if (h.empty()) return out;
  for (const auto& v : kVariants)
    out.emplace(std::string(v.name), JoinPath(JoinPath(JoinPath(h, "Library"), "Application Support"), v.folder));
  return out;
}

// The list that File::Mods carries to JudgeFor. It is built from the same trimmed home as the
// roots.
std::vector<std::string> ModFiles(std::string_view, const config::UserInfo& person) {
  const std::string h = home(person);
  if (h.empty()) return {};
  return {h + "/Library/Application Support/BetterDiscord/data/" + "betterdiscord.asar"};
}

namespace detail {

// An entry with exactly this name wins wherever it stands in the listing; failing that, the first
// one that differs just in letter case. With INDEX.JS and index.js both there, index.js is taken;
// with INDEX.JS alone, that one. A failed listing gives no name.
std::optional<std::string> fileIn(const ReadDir& list, const std::string& dir, std::string_view name) {
  auto entries = list(dir);
  if (!entries) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& e : *entries) {
    // Folders, links, pipes, sockets and devices are no file to load.
    if (e.Dir || (e.Type != 0 && e.Type != S_IFREG)) continue;
    if (e.Name == name) return e.Name;
    if (!found && EqualFold(e.Name, name)) found = e.Name;
  }
  return found;
}

bool hasFile(const ReadDir& list, const std::string& dir, std::string_view name) {
  return fileIn(list, dir, name).has_value();
}

}  // namespace detail

// Goes down from each variant's root through versions, modules and core folders, and adds one File
// for each folder that holds an index.js. Levels that are missing just add nothing, so an empty
// result is no error.
std::vector<File> Find(std::string_view goos, const ReadDir& given, const config::UserInfo& person) {
  const ReadDir list = given ? given : ReadDir(ListDir);
  const std::vector<std::string> mods = ModFiles(goos, person);
  std::vector<File> out;
  // The map keeps the variants in byte order of their names.
  for (const auto& [client, root] : Roots(goos, person)) {
    auto versions = folders(list, root, [](std::string_view n) { return !n.empty() && n[0] >= '0' && n[0] <= '9'; });
    for (const auto& version : versions) {
      const std::string modules = JoinPath(version, "modules");
      // A prefix match, since the module folder may carry a number: discord_desktop_core-1 passes
      // as well as the bare name.
      auto cores = folders(list, modules, [](std::string_view n) { return ToLower(n).starts_with("discord_desktop_core"); });
      for (const auto& core : cores) {
        auto inner = folders(list, core, [](std::string_view n) { return EqualFold(n, "discord_desktop_core"); });
        // Two layouts: a numbered module folder with the core folder inside, or a module folder
        // that holds index.js itself. The second is tried just when there is no inner folder.
        if (inner.empty()) inner.push_back(core);
        for (const auto& dir : inner) {
          // On this system letter case tells files apart: the name Discord
          // loads is taken when it is there.
          auto name = detail::fileIn(list, dir, "index.js");
          if (!name) continue;
          out.push_back(File{.Client = client, .Path = JoinPath(dir, *name), .Modules = modules, .Mods = mods});
        }
      }
    }
  }
  return out;
}

}  // namespace qvl::clientfix
