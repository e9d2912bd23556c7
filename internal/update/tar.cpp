// Unpacking a release archive with libarchive, confined to its folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "base/files.h"
#include "base/text.h"
#include "update/update.h"

namespace qvl::update {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Result<ArchivePtr> openArchive(std::string_view data) {
  // libarchive reads straight from the caller's buffer, so data must outlive the returned pointer.
  // An archive is read forwards only, which is why Untar opens it once per pass.
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return Fail("unpack: out of memory");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Fail(Error::Refusal(fmt::format("unpack: {}", archive_error_string(a.get()))));
  return a;
}

// The name's parts when it stays inside the folder: relative, no "..",
// nothing empty but a final slash's.
std::optional<std::vector<std::string>> confined(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& p : Split(name, "/")) {
    // Empty and "." parts are dropped: "./bin//tool" becomes bin and tool.
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(std::move(p));
  }
  // A name such as "./" stands for the folder itself, leaves no parts and is refused.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens (making it when `make`) each folder of `parts` under `dirfd`, never
// through a link; the last folder's descriptor.
Result<File> walk(int dirfd, const std::vector<std::string>& parts, size_t n, const std::string& shown) {
  // Works on a duplicate, so the caller's descriptor stays usable for the next entry. With n at 0
  // the duplicate itself is returned.
  File cur(dup(dirfd), shown);
  for (size_t i = 0; i < n; ++i) {
    // An existing name is accepted here whatever it is; the open below fails if it is a file or a
    // link.
    if (mkdirat(cur.Fd(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::Path("mkdir", shown, errno));
    // Each folder is opened relative to the one before, so the path is never resolved again as a
    // whole and a link can't redirect it.
    const int fd = openat(cur.Fd(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Path("open", shown, errno));
    cur = File(fd, shown);
  }
  return cur;
}

}  // namespace

Result<std::vector<std::string>> Untar(std::string_view data, const std::string& dir) {
  // First every name is checked; nothing is written for a refused archive.
  {
    auto a = openArchive(data);
    if (!a) return Fail(a.error());
    archive_entry* e = nullptr;
    for (;;) {
      const int rc = archive_read_next_header(a->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return Fail(Error::Refusal(fmt::format("unpack: {}", archive_error_string(a->get()))));
      const char* raw = archive_entry_pathname(e);
      // A missing name becomes empty, which confined refuses.
      const std::string name = raw ? raw : "";
      const auto type = archive_entry_filetype(e);
      if (!confined(name))
        return Fail(Error::Refusal(fmt::format("unpack: {} would leave its folder", Quote(name))));
      if (type != AE_IFREG && type != AE_IFDIR)
        return Fail(Error::Refusal(fmt::format("unpack: {} is not a plain file or folder", Quote(name))));
      // A hard link in a tar archive can report itself as a regular file, so the type test above
      // doesn't catch it.
      if (archive_entry_hardlink(e))
        return Fail(Error::Refusal(fmt::format("unpack: {} is not a plain file or folder", Quote(name))));
    }
  }
  auto a = openArchive(data);
  if (!a) return Fail(a.error());
  const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(Error::Path("open", dir, errno));
  File rootFile(root, dir);
  std::vector<std::string> names;
  archive_entry* e = nullptr;
  for (int rc; (rc = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    const std::string name = archive_entry_pathname(e);
    // Dereferenced without a test because the first pass ran the same check on the same data.
    const auto parts = *confined(name);
    const std::string shown = JoinPath(dir, name);
    const bool folder = archive_entry_filetype(e) == AE_IFDIR;
    // For a folder every part is made; for a file all but the last, so "a/b/c.txt" opens a and b
    // and leaves c.txt to be created there.
    auto parent = walk(root, parts, folder ? parts.size() : parts.size() - 1, shown);
    if (!parent) return Fail(parent.error());
    names.push_back(name);
    if (folder) continue;
    // Of the archive's permissions only the question of execution survives: 0700 becomes 0755,
    // 0640 becomes 0644, and set-user-ID bits are lost.
    const mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    (void)unlinkat(parent->Fd(), parts.back().c_str(), 0);
    // O_EXCL demands a free name, hence the unlink before it. A link standing there is removed and
    // not written through, and if the removal fails, so does this call.
    const int fd = openat(parent->Fd(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
    if (fd < 0) return Fail(Error::Path("create", shown, errno));
    File out(fd, shown);
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int rc = archive_read_data_block(a->get(), &buf, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK)
        return Fail(Error::New(fmt::format("unpack {}: {}", Quote(name), archive_error_string(a->get()))));
      // Blocks carry their own offsets, and a sparse file may skip ranges; seeking leaves a hole
      // there that reads as zeros.
      if (lseek(fd, offset, SEEK_SET) < 0) return Fail(Error::Path("seek", shown, errno));
      // write may take less than it was given, so the rest is offered again.
      for (size_t off = 0; off < size;) {
        const ssize_t w = write(fd, static_cast<const char*>(buf) + off, size - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(Error::Path("write", shown, errno));
        }
        off += static_cast<size_t>(w);
      }
    }
    // The umask trims the mode given to openat: with 077, 0755 would end up as 0700. fchmod isn't
    // subject to it.
    if (fchmod(fd, mode) != 0) return Fail(Error::Path("chmod", shown, errno));
  }
  return names;
}

}  // namespace qvl::update
