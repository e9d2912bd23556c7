// Look-ups in the catalog, the per-installation names, the plan of what can
// be planted for a person and the checks for the genuine apps.

#include "baits/catalog.h"
#include "baits/embedded.h"

#include <dirent.h>
#include <errno.h>
#include <glob.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <map>

#include "baits/content.h"
#include "baits/internal.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "provenance/provenance.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces

namespace {

using config::UserInfo;

// Gives SHA-256 over "variant|what", so the same installation and the same key lead to the same
// name on every call. Changing the joined text would change each name that isn't stored with the
// person.
std::array<uint8_t, 32> digest(std::string_view variant, std::string_view what) {
  const std::string text = std::string(variant) + "|" + std::string(what);
  std::array<uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The first four bytes of the digest as a little-endian number.
uint32_t leading32(const std::array<uint8_t, 32>& d) {
  // The casts come before the shifts, so a high byte can't run into the sign bit of an int. Bytes
  // 01 02 00 00 give 1 + 2 * 256 = 513.
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

// A missing key and a stored empty name both come back as "", which the callers take as no name
// stored.
std::string stored(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

bool isGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Every person folder is absolute; a relative path (from an empty folder
// field) would be looked up in the working folder, so it never exists.
bool exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link doesn't exist here, whereas taken() counts it as an
  // occupied name.
  return path.starts_with("/") && stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return path.starts_with("/") && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A marker or host entry as the paths it stands for: a glob's matches in
// sorted order, a plain path itself when it exists.
std::vector<std::string> matches(const std::string& entry) {
  if (!entry.starts_with("/")) return {};
  if (!isGlob(entry)) return exists(entry) ? std::vector<std::string>{entry} : std::vector<std::string>{};
  // Zeroed so that globfree below has a valid empty result to work on even when glob fails.
  glob_t g{};
  std::vector<std::string> out;
  if (glob(entry.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

bool anyMatch(const std::vector<std::string>& entries) {
  for (const auto& e : entries)
    if (!matches(e).empty()) return true;
  return false;
}

// Whether a decoy may not take this name: something is there (a link
// included, never followed), the look-up failed, or a sibling has the same
// name but for case.
bool taken(const std::string& path, const std::set<std::string>& own) {
  // Comes before every other test: one of our own files stays free to use even when the person has
  // a twin beside it.
  if (own.contains(paths::Clean(path))) return false;
  if (!path.starts_with("/")) return true;
  struct stat st;
  // Only ENOENT means that the name is free. ENOTDIR or EACCES, for example, leave the question
  // open and so count as taken.
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return true;

  // The exact name is known to be absent by now; the listing is for a twin such as "PASSWORDS.TXT"
  // beside "passwords.txt".
  DIR* dir = opendir(std::string(DirName(path)).c_str());
  if (!dir) return errno != ENOENT;  // no folder yet: nothing can clash
  const std::string want = ToLower(BaseName(path));
  bool twin = false;
  for (;;) {
    // readdir gives null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      twin = errno != 0;  // the listing broke off: can't tell
      break;
    }
    if (ToLower(e->d_name) == want) {
      twin = true;
      break;
    }
  }
  closedir(dir);
  return twin;
}

}  // namespace

// ---- Look-ups ----------------------------------------------------------------

std::optional<Spec> ByID(std::string_view id) {
  for (const Spec& s : Catalog())
    if (s.ID == id) return s;
  return std::nullopt;
}

// The path decides: an ID that the catalog also holds still gives a custom kind when a path comes
// with it.
std::optional<Spec> SpecFor(std::string_view id, std::string_view path) {
  if (!path.empty()) return CustomSpec(id, path);
  return ByID(id);
}

std::optional<Spec> SpecByID(const config::Config& cfg, std::string_view id) {
  for (const auto& b : cfg.Baits)
    if (b.ID == id) return SpecFor(id, b.Path);
  return ByID(id);
}

Spec CustomSpec(std::string_view id, std::string_view path) {
  Spec s;
  s.ID = std::string(id);
  s.Name = std::string(BaseName(path)) + " (custom)";
  s.Category = "Custom";
  s.Kind = "file";
  s.Adopt = true;
  // The lambda keeps its own copy of the path, because the view may be gone by the time Files is
  // called.
  s.Files = [p = std::string(path)](const UserInfo&) {
    // A person's own kind of file keeps the generator's CR LF line ends.
    return std::vector<FileSpec>{{.Path = p, .Audit = true, .Text = true, .Gen = genPasswordsTxt}};
  };
  return s;
}

// ---- Names -------------------------------------------------------------------

namespace detail {
// A stored name wins even when the pool doesn't hold it. Next come the pool's first entry when
// there is no Variant, and otherwise the entry that the digest picks.
std::string vary(std::string_view what, const std::vector<std::string>& pool, const UserInfo& person) {
  if (std::string name = stored(person.Names, what); !name.empty()) return name;
  if (pool.empty()) return {};
  if (person.Variant.empty()) return pool.front();
  // Variant "0123456789abcdef" with "passwords-home" leaves remainder 6 of 8, "accounts and
  // passwords.txt". Reordering or resizing a pool moves the names that aren't stored.
  return pool[leading32(digest(person.Variant, what)) % pool.size()];
}

// Without a Variant or an alphabet the fallback is returned as it is, whatever its length; n
// counts only for generated names.
std::string varyChars(std::string_view what, std::string_view fallback, size_t n, std::string_view alphabet,
                      const UserInfo& person) {
  if (person.Variant.empty() || alphabet.empty()) return std::string(fallback);
  const auto d = digest(person.Variant, what);
  std::string out;
  out.reserve(n);
  // Adding i keeps names longer than 32 from simply repeating the digest. The sum wraps at 256:
  // byte 250 at i = 10 gives 260, so 4, the alphabet's fifth character.
  for (size_t i = 0; i < n; ++i) out += alphabet[uint8_t(d[i % 32] + i) % alphabet.size()];
  return out;
}

std::pair<std::string, Alt> passwordsName(std::string_view where, const UserInfo& person) {
  // The place is part of the key, so the lists in different folders get their names independently
  // and are stored apart.
  Alt alt{"passwords-" + std::string(where),
          {"passwords.txt", "my passwords.txt", "Passwords.txt", "password list.txt", "logins and passwords.txt",
           "pass.txt", "accounts and passwords.txt", "passwords backup.txt"}};
  std::string name = vary(alt.What, alt.Pool, person);
  return {std::move(name), std::move(alt)};
}

// The stored folder is looked up in Embedded under the kind's ID, not in Names, as for file names.
std::string firefoxFolder(std::string_view id, const UserInfo& person) {
  if (std::string name = stored(person.Embedded, id); !name.empty()) return name;
  return varyChars(id, "w7d2kq9p", 8, "abcdefghijklmnopqrstuvwxyz0123456789", person) + ".default-release-1";
}
}  // namespace detail

std::string ProfileFolder(std::string_view id, const UserInfo& person) {
  if (std::string name = stored(person.Embedded, id); !name.empty()) return name;
  // The remainder is 0 to 17, so the number lies between 21 and 38. An empty Variant is hashed
  // too: "chrome-profile" then leaves 8 and gives "Profile 29".
  return "Profile " + std::to_string(leading32(digest(person.Variant, id)) % 18 + 21);
}

// ---- Genuine apps ------------------------------------------------------------

bool verifySigner(const std::string& path, const std::string& signer) {
  const provenance::Result r = provenance::Verify(path);
  // Validity is settled before the signer is looked at, so an empty signer still needs a valid
  // signature.
  if (!r.Valid) return false;
  if (signer.empty()) return true;
  return ToLower(r.Signer).find(ToLower(signer)) != std::string::npos;
}

InstalledApp Installed(const Spec& spec, const UserInfo& person) {
  if (!spec.Markers) return {};
  std::string first;
  for (const std::string& marker : spec.Markers(person)) {
    for (const std::string& candidate : matches(marker)) {
      // A place only root can change is enough by itself; the signature is asked for only when
      // this test fails.
      if (provenance::RootOnly(candidate).first) return {candidate, true};
      if (signedBy(candidate, spec.Signer)) return {candidate, true};
      // Remembers the first find but goes on looking: an unsigned copy found early must not hide a
      // verified one further down the list.
      if (first.empty()) first = candidate;
    }
  }
  return {first, false};
}

std::string InstalledMarker(const Spec& spec, const UserInfo& person) {
  if (!spec.Markers) return "";
  for (const std::string& marker : spec.Markers(person))
    if (auto found = matches(marker); !found.empty()) return found.front();
  return "";
}

std::vector<std::string> OwnerDirs(const Spec& spec, const UserInfo& person) {
  std::vector<std::string> entries;
  if (spec.Markers) entries = spec.Markers(person);
  if (spec.Host)
    for (auto& h : spec.Host(person)) entries.push_back(std::move(h));
  std::vector<std::string> out;
  std::set<std::string> seen;  // lower-cased
  for (const std::string& e : entries) {
    std::string dir(DirName(e));
    if (isGlob(dir)) continue;
    // The first spelling is kept, so "/Apps" followed by "/apps" gives just "/Apps".
    if (seen.insert(ToLower(dir)).second) out.push_back(std::move(dir));
  }
  return out;
}

// ---- Settling names ----------------------------------------------------------

std::vector<std::string> Settle(UserInfo& person, const std::set<std::string>& own, const Spec& spec) {
  // Adopted files are meant to exist already, and fake profiles get their names from Embedded, so
  // neither is renamed through Names.
  if (!spec.Files || spec.Adopt || spec.Inside) return {};
  const std::vector<FileSpec> files = spec.Files(person);
  std::vector<std::string> stuck;
  for (const FileSpec& f : files) {
    if (!taken(f.Path, own)) continue;
    bool settled = false;
    if (f.Alt && !f.Alt->Pool.empty()) {
      const auto& pool = f.Alt->Pool;
      const std::string_view base = BaseName(f.Path);
      const std::string dir(DirName(f.Path));
      // Stays 0 when the current name isn't in the pool; the search then begins at the second
      // entry.
      size_t d = 0;
      for (size_t i = 0; i < pool.size(); ++i)
        if (pool[i] == base) d = i;
      for (size_t j = 1; j < pool.size() && !settled; ++j) {
        // Wraps round the pool: with 8 names and d = 6 it tries 7, 0, 1 and so on up to 5.
        const std::string& name = pool[(d + j) % pool.size()];
        if (taken(JoinPath(dir, name), own)) continue;
        // The move takes effect through the next call of spec.Files, which reads this entry; the
        // list in hand keeps the old paths.
        person.Names[f.Alt->What] = name;
        settled = true;
      }
    }
    if (!settled) stuck.push_back(f.Path);
  }
  return stuck;
}

bool Moved(const config::BaitState& record, const Spec& spec, const UserInfo& person) {
  // Equal counts and each current path found in the record make up the comparison. Unlike in
  // Settle, case matters here.
  const std::vector<FileSpec> files = spec.Files ? spec.Files(person) : std::vector<FileSpec>{};
  if (files.size() != record.Files.size()) return true;
  std::set<std::string> had;
  for (const auto& f : record.Files) had.insert(paths::Clean(f.Path));
  for (const auto& f : files)
    if (!had.contains(paths::Clean(f.Path))) return true;
  return false;
}

// ---- The plan ----------------------------------------------------------------

std::vector<Availability> Plan(const std::set<std::string>& ours, const UserInfo& person) {
  std::vector<Availability> plan;
  // Outcomes of the kinds handled so far. An ID not yet reached reads as false, which is why
  // RequiresAny may name only earlier kinds.
  std::map<std::string, bool> available;
  for (const Spec& spec : Catalog()) {
    Availability a{spec, true, ""};
    const bool mine = ours.contains(spec.ID);
    auto refuse = [&](std::string why) {
      a.Available = false;
      a.Reason = std::move(why);
    };

    if (spec.Markers) {
      const InstalledApp app = Installed(spec, person);
      // A verified app rules the kind out even when it is planted; an unverified copy does so only
      // when it isn't.
      if (!app.Marker.empty() && (app.Verified || !mine)) refuse("you have it installed (" + app.Marker + ")");
    }
    if (spec.Inside) {
      const std::string index = JoinPath(spec.Inside(person), spec.profilesFile());
      if (!spec.Host || !anyMatch(spec.Host(person)) || !exists(index)) refuse("you don't use it");
    }
    // For a planted kind this folder may exist because of the decoy itself, so it proves nothing
    // about the person.
    if (a.Available && spec.Root && !mine && exists(spec.Root(person)))
      refuse("its data folder already exists (you use or used it)");
    // Only "file" kinds need their folder to be there. With several missing, the reason names the
    // last one.
    if (a.Available && spec.Kind == "file" && !mine && spec.Files)
      for (const FileSpec& f : spec.Files(person))
        if (std::string dir(DirName(f.Path)); !isDir(dir)) refuse("folder " + dir + " doesn't exist");
    if (a.Available && !mine) {
      // Settling on a copy leaves the caller's Names alone. The empty set would make our own files
      // count as taken, hence the test for mine above.
      UserInfo copy = person;
      if (auto stuck = Settle(copy, {}, spec); !stuck.empty())
        refuse("you already have a file there with that name (" + stuck.front() + ")");
    }
    if (a.Available && !spec.RequiresAny.empty()) {
      bool any = false;
      for (const auto& id : spec.RequiresAny) any = any || available[id];
      if (!any)
        refuse("needs one of the fake browsers (" + JoinStrings(spec.RequiresAny, ", ") +
               "), and you use all of them");
    }
    // Recorded after the last check, since later kinds such as "metamask" depend on the final
    // answer.
    available[spec.ID] = a.Available;
    plan.push_back(std::move(a));
  }
  return plan;
}

// ---- iCloud Drive ------------------------------------------------------------

namespace detail {
PersonText syncedIn(PersonText folder) {
  return [folder = std::move(folder)](const UserInfo& person) -> std::string {
    const std::string dir = folder(person);
    if (dir.empty()) return "";
    const std::string attr = platform::Xattr(kFileProviderAttr);
    // Size 0 asks only for the attribute's length, so its value isn't read. A missing folder or
    // attribute gives a negative result and no note.
    if (getxattr(dir.c_str(), attr.c_str(), nullptr, 0) < 0) return "";
    return std::string(kSyncedNote);
  };
}
}  // namespace detail

std::pair<std::string, std::vector<std::string>> SyncNote(const std::vector<Availability>& plan,
                                                          const std::set<std::string>& chosen,
                                                          const UserInfo& person) {
  std::string note;
  std::vector<std::string> ids;
  for (const auto& a : plan) {
    if (!a.Available || !chosen.contains(a.Spec.ID) || !a.Spec.Synced) continue;
    if (std::string n = a.Spec.Synced(person); !n.empty()) {
      ids.push_back(a.Spec.ID);
      // The last note found is the one returned, while the IDs gather in plan order.
      note = std::move(n);
    }
  }
  return {note, ids};
}

}  // namespace qvl::baits
