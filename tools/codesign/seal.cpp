/*
 * Keeps one JSON record per sealed path and tells whether a file came from a Debian package. Store
 * and Find both reach a record through RecordPath, which hashes the path text, so they meet only
 * when given the same spelling. Digest reads the current content, a file directly or a folder
 * walked into one Hasher, and leaves comparing it with a stored seal to the caller. FindPlatform
 * works apart from the registry and searches dpkg's lists of MD5 sums.
 */
#include "seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/jsonf.h"
#include "base/text.h"

namespace qvl::jsonf {

template <>
struct TableOf<codesign::Seal> {
  static constexpr const char* kName = "Seal";
  static const Table<codesign::Seal>& Get() {
    using codesign::Seal;
    // These keys are the format on disk: after renaming one, records already stored no longer fill
    // that field.
    static const Table<Seal> t = {
        F("path", &Seal::Path),
        F("identifier", &Seal::Identifier),
        F("adhoc", &Seal::Adhoc),
        F("authorities", &Seal::Authorities),
        F("teamIdentifier", &Seal::TeamIdentifier, Mode::OmitEmpty),
        F("runtime", &Seal::Runtime, Mode::OmitEmpty),
        F("digest", &Seal::Digest),
        F("signed", &Seal::Signed),
    };
    return t;
  }
};

}  // namespace qvl::jsonf

namespace qvl::codesign {

namespace {

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

struct Hasher {
  explicit Hasher(const EVP_MD* md) : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
  }
  void Add(std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); }
  // Finalizes the context, so call it once and add nothing afterwards.
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &n);
    return qvl::Hex(std::string_view(reinterpret_cast<const char*>(out), n));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// The digest of one file's content, read without following a final link.
Result<std::string> HashFile(const std::string& path, const EVP_MD* md) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  Hasher h(md);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("read", path, errno));
    if (n == 0) break;
    h.Add(std::string_view(buf, static_cast<size_t>(n)));
  }
  return h.Hex();
}

// Adds every entry below `dir` to the tree digest, in name order; names are
// length-prefixed so that no name can pass for another entry.
Status HashTree(const std::string& dir, const std::string& rel, Hasher& h) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail(Error::Path("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  // readdir promises no order; without the sort the same tree could give different digests.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = JoinPath(dir, n);
    const std::string r = rel.empty() ? n : rel + "/" + n;
    // The path is relative to the top folder, so moving the whole tree keeps its digest.
    // "lib/a.so" becomes "8:lib/a.so".
    const std::string tag = std::to_string(r.size()) + ":" + r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Fail(Error::Path("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      // Written before the folder's entries, so an empty folder counts too.
      h.Add("D " + tag + "\n");
      if (auto s = HashTree(path, r, h); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      auto sum = HashFile(path, EVP_sha256());
      if (!sum) return Fail(sum.error());
      // Of the mode only the execute bits count, taken together: 0755 and 0700 both give "x", 0644
      // gives "-".
      h.Add("F " + tag + (st.st_mode & 0111 ? " x " : " - ") + *sum + "\n");
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n < 0) return Fail(Error::Path("readlink", path, errno));
      h.Add("L " + tag + " " + std::to_string(n) + ":" + std::string(target, static_cast<size_t>(n)) + "\n");
    } else {
      // Pipes, sockets and devices count by name only; opening a pipe to read it could block.
      h.Add("O " + tag + "\n");
    }
  }
  return Ok();
}

std::string RecordPath(const std::string& real) {
  Hasher h(EVP_sha256());
  h.Add(real);
  return JoinPath(RegistryDir(), h.Hex() + ".json");
}

}  // namespace

std::string RegistryDir() { return Env(kRegistryVar, kDefaultRegistry); }

std::string Sysroot() {
  // Trailing slashes go so that callers can append "/usr" or "/var" directly: "/srv/root/" becomes
  // "/srv/root".
  std::string r = Env(kSysrootVar, "/");
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;  // "" for the real root
}

Result<std::string> Digest(const std::string& path) {
  struct stat st;
  // stat follows a link but HashFile refuses one, so a link to a regular file ends in an open
  // error; pass a resolved path.
  if (stat(path.c_str(), &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return HashFile(path, EVP_sha256());
  Hasher h(EVP_sha256());
  if (auto s = HashTree(path, "", h); !s) return Fail(s.error());
  return h.Hex();
}

std::optional<Seal> Find(const std::string& real) {
  auto text = ReadFile(RecordPath(real));
  if (!text) return std::nullopt;
  Seal s;
  // The file name is only a hash, so the path inside must match as well. A missing, unreadable or
  // malformed record all look like no seal.
  if (!jsonf::Unmarshal(*text, s) || s.Path != real) return std::nullopt;
  return s;
}

Status Store(const Seal& s) {
  const std::string dir = RegistryDir();
  if (auto m = MkdirAll(dir, 0755); !m) return m;
  const std::string file = RecordPath(s.Path);
  if (auto w = jsonf::WriteJSONAtomic(file, jsonf::Encode(s)); !w) return w;
  // Readable by everyone, like a signature inside the file would be.
  if (chmod(file.c_str(), 0644) != 0) return Fail(Error::Path("chmod", file, errno));
  return Ok();
}

std::optional<PlatformFile> FindPlatform(const std::string& real, bool check) {
  const std::string root = Sysroot();
  // The added "/" keeps a sibling such as "/srv/root2" from passing for "/srv/root".
  if (!root.empty() && !real.starts_with(root + "/")) return std::nullopt;
  const std::string sys = real.substr(root.size());
  if (!sys.starts_with("/usr/")) return std::nullopt;
  struct stat st;
  if (lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;

  // dpkg records paths without the leading "/"; since /bin, /sbin and /lib*
  // became links into /usr, many packages still list them there.
  std::vector<std::string> needles = {"  " + sys.substr(1) + "\n"};
  // For "/usr/bin/ls" the needles are "  usr/bin/ls" and "  bin/ls", each closed by a line feed so
  // that a longer path can't match.
  for (std::string_view merged : {"/usr/bin/", "/usr/sbin/", "/usr/lib"})
    if (sys.starts_with(merged)) needles.push_back("  " + sys.substr(5) + "\n");

  const std::string info = root + "/var/lib/dpkg/info";
  std::vector<std::string> lists;
  if (DIR* d = opendir(info.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n.ends_with(".md5sums")) lists.emplace_back(n.substr(0, n.size() - 8));
    }
    closedir(d);
  }
  // Most programs live in a package of their own name: look there first.
  const std::string_view base = BaseName(sys);
  // Drops an architecture suffix before comparing: "libc6:amd64" counts as "libc6".
  std::stable_partition(lists.begin(), lists.end(),
                        [&](const std::string& p) { return std::string_view(p).substr(0, p.find(':')) == base; });

  std::optional<PlatformFile> found;
  std::string sum;  // the file's own MD5 sum, once needed
  for (const std::string& pkg : lists) {
    auto text = ReadFile(JoinPath(info, pkg + ".md5sums"));
    if (!text) continue;
    // The needles end in a line feed, so a last line without one would be missed.
    if (!text->ends_with("\n")) *text += '\n';
    for (const std::string& needle : needles) {
      // A line is 32 hexadecimal digits, two blanks and the path.
      for (size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) {
        // `at` is the first of the two blanks, so the sum fills the 32 characters before it. Those
        // must start the text (at == 32) or follow a line feed.
        if (at < 32 || (at > 32 && (*text)[at - 33] != '\n')) continue;
        const std::string recorded = ToLower(text->substr(at - 32, 32));
        if (!found) found = PlatformFile{pkg.substr(0, pkg.find(':')), false};
        if (!check) return found;
        // Computed at the first matching line and reused for later ones, so the file is hashed at
        // most once.
        if (sum.empty()) {
          auto h = HashFile(real, EVP_md5());
          if (!h) return found;
          sum = *h;
        }
        // A mismatch doesn't end the search: a later package whose sum matches wins over the first
        // one found.
        if (recorded == sum) return PlatformFile{pkg.substr(0, pkg.find(':')), true};
      }
    }
  }
  // Here either no list names the file, or the first package that does is returned with Intact
  // false.
  return found;
}

}  // namespace qvl::codesign
