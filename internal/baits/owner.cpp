#include "baits/owner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/creds.h"

namespace qvl::baits {

namespace {

// The status of an ordinary file at the path itself (a link is not
// followed); anything else is refused as `op` on a link.
Result<struct stat> plainFile(const std::string& path, const char* op) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(Error::Path("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Path(op, path, ErrLink));
  return st;
}

// Opens the ordinary file `st` describes; a path that was made to lead
// elsewhere (a link put in its place) since it was examined is refused.
Result<File> openSame(const std::string& path, const struct stat& st) {
  auto f = paths::OpenRegular(path);
  if (!f) return f;
  struct stat now {};
  if (fstat(f->Fd(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return Fail(Error::Path("read", path, ErrLink));
  return f;
}

bool ParseUint32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<std::string> LookupPrimaryGroup(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::to_string(pw.pw_gid);
}

Status asIDs(uint32_t uid, uint32_t gid, std::string_view path, const std::function<void()>& fn) {
  Status s = platform::RunAs(uid, gid, fn);
  if (s) return s;
  if (Is(s.error(), platform::ErrKeptRoot))
    return Fail(Error::New(fmt::format("couldn't act as the owner of {}: the kernel kept root's rights", path)));
  return Fail(Error::Wrapping(
      fmt::format("couldn't act as the owner of {} ({}), so nothing was changed there", path, s.error().Text()),
      s.error()));
}

IDs controller(std::string_view path) {
  std::string clean = paths::Lexical(path);
  std::string_view rest = clean;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest == ".") return {};
  std::string prefix;
  for (const std::string& part : Split(rest, "/")) {
    prefix += "/";
    prefix += part;
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) return {};
    if (st.st_uid != 0) return {st.st_uid, st.st_gid};
  }
  return {};
}

Status asOwner(std::string_view path, const std::function<void()>& fn) {
  const IDs c = controller(path);
  if (c.uid != 0 && EffectiveUID() == 0) return asIDs(c.uid, c.gid, path, fn);
  fn();
  return Ok();
}

IDs personIDs(std::string_view path, const config::UserInfo& person) {
  uint32_t uid = 0;
  if (!ParseUint32(person.SID, uid) || uid == 0) return controller(path);
  auto group = UserGroup(uid);
  if (!group) {
    const IDs c = controller(path);
    return {uid, c.uid == uid ? c.gid : uid};
  }
  uint32_t gid = 0;
  if (!ParseUint32(*group, gid)) gid = uid;
  return {uid, gid};
}

Status asPerson(std::string_view path, const std::function<void()>& fn, const config::UserInfo& person) {
  if (EffectiveUID() != 0) {
    fn();
    return Ok();
  }
  const IDs ids = personIDs(path, person);
  if (ids.uid != 0) return asIDs(ids.uid, ids.gid, path, fn);
  return Fail(Error::Refusal(
      fmt::format("{}: QVL won't make or remove files there with root's rights (it isn't in a folder of yours)", path)));
}

std::pair<std::string, Status> bfs::mkdirAll(const std::string& path) const {
  std::string top;
  std::string p = path;
  struct stat st {};
  while (stat(p.c_str(), &st) != 0) {
    top = p;
    if (p == "/" || p.empty()) break;
    p = std::string(DirName(p));
  }
  return {top, MkdirAll(path, 0755)};
}

Result<bool> bfs::exists(const std::string& path) const {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::Path("lstat", path, errno));
}

Result<ReadOwn> bfs::readOwn(const std::string& path, int64_t limit) const {
  auto st = plainFile(path, "read");
  if (!st) return Fail(st.error());
  if (st->st_size > limit) return ReadOwn{std::nullopt, st->st_size};
  auto f = openSame(path, *st);
  if (!f) return Fail(f.error());
  std::string data;
  std::vector<char> buf(65536);
  while (static_cast<int64_t>(data.size()) <= limit) {
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit + 1 - static_cast<int64_t>(data.size())));
    ssize_t n = read(f->Fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  const auto got = static_cast<int64_t>(data.size());
  if (got > limit) return ReadOwn{std::nullopt, got};
  return ReadOwn{std::move(data), got};
}

namespace {
Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}
}  // namespace

Status bfs::writeNew(const std::string& path, std::string_view bytes) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  Status w = WriteAll(fd, bytes, path);
  const int c = close(fd);
  if (!w) return w;
  if (c != 0) return Fail(Error::Path("close", path, errno));
  return Ok();
}

bool bfs::plainDir(const std::string& path) const {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string dir(DirName(path));
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 20 && fd < 0; ++tries) {
    tmp = JoinPath(dir, "." + std::string(BaseName(path)) + "." + RandomHex(6) + ".tmp");
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Path("open", tmp, errno));
  auto fail = [&](const Error& e) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(e);
  };
  // The mode asked for may have been narrowed by the file-creation mask.
  if (fchmod(fd, mode & 07777) != 0) return fail(Error::Path("chmod", tmp, errno));
  if (Status w = WriteAll(fd, bytes, tmp); !w) return fail(w.error());
  if (fsync(fd) != 0) return fail(Error::Path("sync", tmp, errno));
  const int c = close(fd);
  fd = -1;
  if (c != 0) return fail(Error::Path("close", tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::Path("rename", path, errno));
  return Ok();
}

Result<std::string> CustomPath(std::string_view path, const config::UserInfo& person) {
  if (path.empty() || path.front() != '/') return Fail(Error::Refusal(fmt::format("{} isn't a full path", path)));
  const std::string clean = paths::Lexical(path);
  const std::string home = person.Profile.empty() ? std::string() : paths::Lexical(person.Profile);
  if (home.empty() || home == "/") return Fail(Error::Refusal("QVL doesn't know your home folder"));
  // Lexically relative to the home folder, case kept.
  std::string rel;
  if (clean == home) {
    rel = ".";
  } else if (clean.starts_with(home + "/")) {
    rel = clean.substr(home.size() + 1);
  } else {
    rel = "..";
  }
  if (rel == "." || rel == ".." || rel.starts_with("../"))
    return Fail(Error::Refusal(fmt::format("it isn't in your home folder ({})", home)));
  const std::vector<std::string> parts = Split(rel, "/");
  std::string prefix = home;
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) return clean;
      return Fail(Error::Path("lstat", prefix, errno));
    }
    if (S_ISLNK(st.st_mode))
      return Fail(Error::Wrapping(fmt::format("{} {}: use the place it leads to, if that's yours", prefix, ErrLink.Text()),
                                  ErrLink));
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return Fail(Error::Refusal(fmt::format("{} isn't a folder", prefix)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) return Fail(Error::Refusal(fmt::format("{} is a folder: a bait is a file", prefix)));
    if (!S_ISREG(st.st_mode)) return Fail(Error::Refusal(fmt::format("{} isn't an ordinary file", prefix)));
    if (!person.SID.empty() && std::to_string(st.st_uid) != person.SID)
      return Fail(Error::Wrapping(
          fmt::format("{} {} (it belongs to user {})", prefix, ErrNotYours.Text(), st.st_uid), ErrNotYours));
    if (st.st_nlink >= 2)
      return Fail(Error::Wrapping(
          fmt::format("{} {} (it has another name: a hard link): QVL won't use it", prefix, ErrLink.Text()), ErrLink));
  }
  return clean;
}

Status WriteNewFile(const std::string& path, std::string_view bytes, const config::UserInfo& person) {
  Status inner = Ok();
  Status s = asPerson(path, [&] { inner = bfs{person.SID}.writeNew(path, bytes); }, person);
  if (!s) return s;
  return inner;
}

namespace {
Status RemovePath(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Ok();
  const int e1 = errno;
  if (rmdir(path.c_str()) == 0) return Ok();
  const int e2 = errno;
  return Fail(Error::Path("remove", path, e2 != ENOTDIR ? e2 : e1));
}
}  // namespace

Status RemoveFile(const std::string& path, const config::UserInfo& person) {
  Status inner = Ok();
  Status s = asPerson(path, [&] { inner = RemovePath(path); }, person);
  if (!s) return s;
  return inner;
}

std::string Downloads(const config::UserInfo& person) {
  if (!person.Downloads.empty()) return person.Downloads;
  if (!person.Profile.empty()) return JoinPath(person.Profile, "Downloads");
  return "";
}

Result<File> OpenUserFile(const std::string& path, const config::UserInfo& person) {
  Result<File> out = Fail(Error::New("not opened"));
  auto open_it = [&] { out = paths::OpenRegular(path); };
  // Root controlling every folder of the path is no reason to open it with
  // root's rights on behalf of a program that was caught.
  const Status s = controller(path).uid != 0 || EffectiveUID() != 0 ? asOwner(path, open_it)
                                                                     : asPerson(path, open_it, person);
  if (!s) return Fail(s.error());
  return out;
}

Result<std::string> ReadUserFile(const std::string& path, int64_t limit, const config::UserInfo& person) {
  auto f = OpenUserFile(path, person);
  if (!f) return Fail(f.error());
  std::string data;
  std::vector<char> buf(65536);
  while (static_cast<int64_t>(data.size()) < limit) {
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit - static_cast<int64_t>(data.size())));
    ssize_t n = read(f->Fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadAppFile(const std::string& path, int64_t limit, const config::UserInfo& person) {
  Result<ReadOwn> inner = Fail(Error::New("not read"));
  Status s = asPerson(path, [&] { inner = bfs{person.SID}.readOwn(path, limit); }, person);
  if (!s) return Fail(s.error());
  if (!inner) return Fail(inner.error());
  if (!inner->content) {
    if (inner->size > limit) return Fail(ErrTooBig);
    return std::string();
  }
  return std::move(*inner->content);
}

Status RewriteAppFile(const std::string& path, std::string_view bytes, const config::UserInfo& person) {
  Status inner = Ok();
  Status s = asPerson(
      path,
      [&] {
        auto st = plainFile(path, "write");
        inner = st ? replaceFile(path, bytes, st->st_mode & 07777) : Status(Fail(st.error()));
      },
      person);
  if (!s) return s;
  return inner;
}

std::optional<Time> AppFileChanged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
}

Result<std::string> HashAppFile(const std::string& path, const config::UserInfo& person) {
  constexpr int64_t kMax = int64_t{1} << 30;
  Result<std::string> inner = Fail(Error::New("not hashed"));
  Status s = asPerson(
      path,
      [&] {
        auto st = plainFile(path, "read");
        if (!st) {
          inner = Fail(st.error());
          return;
        }
        auto f = openSame(path, *st);
        if (!f) {
          inner = Fail(f.error());
          return;
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        std::vector<char> buf(1 << 16);
        int64_t total = 0;
        while (total <= kMax) {
          ssize_t n = read(f->Fd(), buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            inner = Fail(Error::Path("read", path, errno));
            return;
          }
          if (n == 0) break;
          total += n;
          EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        }
        if (total > kMax) {
          inner = Fail(Error::Refusal("bigger than QVL hashes"));
          return;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        inner = Hex(std::string_view(reinterpret_cast<const char*>(md), len));
      },
      person);
  if (!s) return Fail(s.error());
  return inner;
}

bool Blocked(const Error& err) { return Is(err, ErrLink) || Is(err, ErrNotYours); }

std::string BlockedWhy(const Error* err) {
  if (!err) return "";
  if (Is(*err, ErrNotYours)) return "the file was given to another owner";
  if (Is(*err, ErrLink)) {
    if (err->Text().find("hard link") != std::string::npos) return "the file was given a second name (a hard link)";
    return "the file was made a link to somewhere else";
  }
  return err->Text();
}

}  // namespace qvl::baits
