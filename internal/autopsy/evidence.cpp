/*
 * Builds the on-disk evidence folder for one alert and keeps the whole evidence tree under a size
 * cap. memImage receives memory chunks first and creates its folders and two files on the first
 * one; saveEvidence then closes that image, adds the README, the program copy and the staged
 * copies, and prunes older folders last. Folders and files go through privateDir and privateFile,
 * so what is written stays private to the account that runs this. Most failures in saveEvidence
 * are gathered and returned together, so one bad copy doesn't cost the others.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "autopsy/run.h"
#include "baits/owner.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::autopsy {

namespace {

constexpr size_t kNameMax = 255;

// A folder of the evidence tree: made 0700, or an existing real folder (never
// a link) that is then made 0700.
Status privateDir(const std::string& path) {
  // mkdir makes one level, so callers make the parent first. EEXIST is no success yet: the name
  // may be a file or a link, which the open below refuses.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", path, errno));
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  // Owner and mode are read and changed through the open descriptor, so both concern the very
  // folder that was opened, even if the path is swapped meanwhile.
  struct stat st {};
  Status s = Ok();
  if (fstat(fd, &st) != 0) {
    s = Fail(Error::Path("stat", path, errno));
  } else if (st.st_uid != geteuid()) {
    // A folder owned by another account is refused, since that owner could change its mode back at
    // will.
    s = Fail(Error::Path("open", path, EPERM));
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    s = Fail(Error::Path("chmod", path, errno));
  }
  ::close(fd);
  return s;
}

// A new private file in place of whatever the name held: a link planted there
// is removed, never followed.
Result<int> privateFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  // O_EXCL makes this fail if the name comes back between the unlink and the open. The caller owns
  // the descriptor and must close it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Path("create", path, errno));
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than asked, so the loop drops what went out and goes on with the
  // rest. Empty data succeeds at once.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status closeFd(int fd, const std::string& path) {
  if (::close(fd) != 0) return Fail(Error::Path("close", path, errno));
  return Ok();
}

// The name cut on a character boundary so that it and the fixed parts fit
// one file name.
std::string fitName(std::string_view name, size_t room) {
  if (name.size() <= room) return std::string(name);
  // name[room] exists because the name is longer than room. For "abcéd" with room 4, byte 4 is the
  // second half of "é", so n steps back to 3 and the result is "abc", not a broken character.
  size_t n = room;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

// Adds up the sizes of everything but folders. Links count with their own size and aren't
// followed. A missing folder gives 0, and an error during the walk ends it with the total so far.
int64_t treeSize(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2 || fs::is_directory(st)) continue;
    struct stat sb {};
    if (lstat(it->path().c_str(), &sb) == 0) total += sb.st_size;
  }
  return total;
}

}  // namespace

// The shape is 8 digits, 6 digits and 4 lowercase hex digits joined by dashes, as in
// 12345678-123456-0a1f. It leaves no room for a slash or a dot, which lets saveEvidence join the
// ID to a path.
bool validAlertID(std::string_view id) {
  if (id.size() != 20 || id[8] != '-' || id[15] != '-') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && (id[i] < '0' || id[i] > '9')) return false;
  for (size_t i = 16; i < 20; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

// ---- The memory image ----------------------------------------------------------

memImage::~memImage() { (void)close(); }

// Appends one chunk to the image and one line to the index. The first error is kept in err_ and
// turns later calls into no-ops; close() reports it.
void memImage::write(uint64_t address, std::string_view chunk) {
  if (full_ || err_) return;
  const std::string image = fmt::format("{}/pid-{}.bin", dir_, pid_);
  if (!opened_) {
    opened_ = true;
    // The two parents come from dir_ itself: root/ID/memory gives root/ID, then root. They are
    // made from the top down because privateDir needs the parent to exist.
    const std::string alertDir = std::filesystem::path(dir_).parent_path().string();
    const std::string root = std::filesystem::path(alertDir).parent_path().string();
    for (const std::string& d : {root, alertDir, dir_}) {
      if (auto s = privateDir(d); !s) {
        err_ = s.error();
        return;
      }
    }
    auto f = privateFile(image);
    if (!f) {
      err_ = f.error();
      return;
    }
    f_ = *f;
    const std::string indexPath = fmt::format("{}/pid-{}.regions.txt", dir_, pid_);
    auto ix = privateFile(indexPath);
    if (!ix) {
      err_ = ix.error();
      return;
    }
    index_ = *ix;
    if (auto s = writeAll(index_, fmt::format("# address size offset-in-pid-{}.bin\n", pid_), indexPath); !s) {
      err_ = s.error();
      return;
    }
    buf_.reserve(size_t{1} << 20);
  }
  // An image that ends exactly at the cap is marked full when another chunk arrives, not before.
  if (written_ >= kMemoryImageCap) {
    full_ = true;
    return;
  }
  // The chunk that crosses the cap is cut and still stored: with 100 bytes left, a chunk of 300
  // keeps its first 100, and full_ stops the next call.
  if (written_ + static_cast<int64_t>(chunk.size()) > kMemoryImageCap) {
    chunk = chunk.substr(0, static_cast<size_t>(kMemoryImageCap - written_));
    full_ = true;
  }
  // written_ is still the count before this chunk, which is its offset in the image. Chunks of
  // 4096 bytes at 0x1000 and 100 bytes at 0x9000 give "0x1000 4096 0" and "0x9000 100 4096".
  if (auto s = writeAll(index_, fmt::format("{:#x} {} {}\n", address, chunk.size(), written_), image); !s) {
    err_ = s.error();
    return;
  }
  // Buffered bytes must reach the file before a chunk that bypasses the buffer, or the index
  // offsets would be wrong. A chunk of 1 MiB or more with anything buffered exceeds the limit
  // here, so the direct write below starts with an empty buffer.
  if (buf_.size() + chunk.size() > (size_t{1} << 20)) {
    if (auto s = flush(); !s) {
      err_ = s.error();
      return;
    }
  }
  if (chunk.size() >= (size_t{1} << 20)) {
    if (auto s = writeAll(f_, chunk, image); !s) {
      err_ = s.error();
      return;
    }
  } else {
    buf_.append(chunk);
  }
  written_ += static_cast<int64_t>(chunk.size());
}

Status memImage::flush() {
  if (f_ < 0 || buf_.empty()) return Ok();
  Status s = writeAll(f_, buf_, fmt::format("{}/pid-{}.bin", dir_, pid_));
  // Cleared after a failure too, so a later flush can't write the same bytes twice.
  buf_.clear();
  return s;
}

// May be called again, as the destructor does after saveEvidence: closed descriptors are -1, and
// err_ keeps the first error, so the answer stays the same.
Status memImage::close() {
  if (f_ >= 0) {
    if (auto s = flush(); !s && !err_) err_ = s.error();
    if (auto s = closeFd(f_, dir_); !s && !err_) err_ = s.error();
    f_ = -1;
  }
  if (index_ >= 0) {
    if (auto s = closeFd(index_, dir_); !s && !err_) err_ = s.error();
    index_ = -1;
  }
  if (err_) return Fail(*err_);
  return Ok();
}

// ---- The folder ------------------------------------------------------------------

std::string readmeText(std::string_view id) {
  // {0} is used in three places, so the one argument fills the title and both commands.
  return fmt::format(
      "QVL evidence for alert {0}\n"
      "==========================================\n"
      "\n"
      "This folder was saved by Quorvel while the program it caught was\n"
      "frozen, before anything could end it. Only administrators can read it.\n"
      "\n"
      "  autopsy.json     what QVL found: real data it opened, files it staged,\n"
      "                   addresses it was sending to (also: qvl report {0})\n"
      "  program/         a copy of the program itself (renamed so it can't be run\n"
      "                   by a double-click). It is MALWARE: don't run it.\n"
      "  staged/          copies of files it had collected, when there were any.\n"
      "                   THEY MAY HOLD YOUR OWN PASSWORDS, COOKIES AND KEYS.\n"
      "  memory/          a copy of the program's memory, when one was taken.\n"
      "                   IT HOLDS WHATEVER THE PROGRAM HAD COLLECTED, WHICH MAY BE\n"
      "                   YOUR OWN PASSWORDS, COOKIES AND KEYS. Don't share it with\n"
      "                   anyone you wouldn't give those to.\n"
      "\n"
      "To share what's safe to share (the program's fingerprint, where it was\n"
      "sending, the attacker's wallet), use:  qvl export-ioc {0}\n"
      "That never includes anything from staged/ or memory/.\n"
      "\n"
      "Delete this folder when you no longer need it.\n",
      id);
}

// Copies at most limit bytes; a longer source is cut there and still counts as success. The source
// is opened first, so one that can't be opened leaves no empty folder or file behind.
Status copyCapped(const std::string& source, const std::string& target, int64_t limit,
                  const config::UserInfo& person) {
  auto in = qvl::baits::OpenUserFile(source, person);
  if (!in) return Fail(in.error());
  if (auto s = privateDir(std::filesystem::path(target).parent_path().string()); !s) return s;
  auto out = privateFile(target);
  if (!out) return Fail(out.error());
  std::string buf(size_t{1} << 20, '\0');
  Status st = Ok();
  int64_t left = limit;
  while (left > 0) {
    // Asking for no more than left keeps the copy within the limit: 2.5 MiB is read as 1, 1 and
    // 0.5 MiB when reads come back full.
    const ssize_t n = ::read(in->Fd(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(Error::Path("read", source, errno));
      break;
    }
    if (n == 0) break;
    if (st = writeAll(*out, std::string_view(buf.data(), static_cast<size_t>(n)), target); !st) break;
    left -= n;
  }
  Status c = closeFd(*out, target);
  in->Close();
  // A read or write error outranks a close error, since it came first.
  if (!st) return st;
  return c;
}

// Replaces what the name held. The parent folder must already exist, and the descriptor is closed
// even when the write failed.
Status writeJSON(const std::string& path, std::string_view json) {
  auto fd = privateFile(path);
  if (!fd) return Fail(fd.error());
  Status s = writeAll(*fd, json, path);
  Status c = closeFd(*fd, path);
  if (!s) return s;
  return c;
}

// Stops early just for a bad ID or a folder it can't make; later errors are joined at the end,
// with the record already filled in for what did succeed. sources runs parallel to a.Staged and
// holds the paths to read from.
Status saveEvidence(Autopsy& a, memImage* mem, const Case& c, const RunOptions& o,
                    const std::vector<std::string>& sources) {
  if (!validAlertID(c.AlertID)) return Fail(Error::Refusal(fmt::format("not an alert ID: {}", Quote(c.AlertID))));
  const std::string dir = o.EvidenceDir + "/" + c.AlertID;
  if (auto s = privateDir(o.EvidenceDir); !s) return s;
  if (auto s = privateDir(dir); !s) return s;
  a.Evidence = dir;
  std::vector<Error> errs;
  {
    auto fd = privateFile(dir + "/README.txt");
    if (!fd) {
      errs.push_back(fd.error());
    } else {
      Status s = writeAll(*fd, readmeText(c.AlertID), dir + "/README.txt");
      Status cl = closeFd(*fd, dir + "/README.txt");
      if (!s) errs.push_back(s.error());
      else if (!cl) errs.push_back(cl.error());
    }
  }
  if (mem) {
    // Closing comes before the image is announced, because written() also counts bytes still in
    // the buffer. MemoryImage is set once they are on disk without error.
    if (auto s = mem->close(); !s) {
      errs.push_back(Wrap(s.error(), "memory"));
    } else if (mem->written() > 0) {
      a.MemoryImage = true;
      if (mem->full()) a.Notes.push_back(fmt::format("The copy of its memory stops at {} MB.", kMemoryImageCap >> 20));
    }
  }
  if (!c.Image.empty() && !c.Test) {
    const std::string suffix = ".sample";
    // The suffix takes 7 of the 255 bytes, so the program's own name is cut to 248 before it is
    // added.
    const std::string target = dir + "/program/" + fitName(baseName(c.Image), kNameMax - suffix.size()) + suffix;
    if (auto s = copyCapped(c.Image, target, kProgramCap, c.User); !s) errs.push_back(Wrap(s.error(), "program"));
  }
  // A chosen file left without a copy is named, with why: whoever opens the
  // folder must not take a missing copy for a file that never was.
  int64_t total = 0;
  std::vector<std::string> overCap;
  for (size_t i = 0; i < a.Staged.size(); ++i) {
    Staged& s = a.Staged[i];
    if (!(s.HeldOpen || !s.Archive.empty() || s.What.find("same bytes") != std::string::npos)) continue;
    // A file over the cap is skipped, not the end of the loop, so a smaller one after it can still
    // fit: with a cap of 100, sizes 60, 50 and 30 save the first and the third.
    if (total + s.Size > kStagedCap) {
      overCap.push_back(s.Path);
      continue;
    }
    // The position in a.Staged keeps files with the same base name apart. Numbers may have gaps
    // where a file was passed over.
    const std::string prefix = fmt::format("{:02d}-", i);
    const std::string target = dir + "/staged/" + prefix + fitName(baseName(s.Path), kNameMax - prefix.size());
    const std::string& source = i < sources.size() ? sources[i] : s.Path;
    if (auto st = copyCapped(source, target, kStagedCap - total, c.User); !st) {
      // The file is named as the record stores it (repaired and capped),
      // never by the raw name the program chose.
      std::string why = st.error().Text();
      // An error about the source path is rebuilt from its operation and cause, which drops the
      // raw path; other errors keep their full text.
      if (const Error* pe = FindPath(st.error()); pe && PathName(*pe) == source && Unwrap(*pe))
        why = fmt::format("{}: {}", PathOp(*pe), Unwrap(*pe)->Text());
      errs.push_back(Error::New(fmt::format("no copy of the staged file {}: {}", s.Path, why)));
      continue;
    }
    s.Saved = target;
    total += s.Size;
  }
  if (!overCap.empty())
    a.Notes.push_back(fmt::format("QVL kept no copy of {} (its copies of collected files stop at {} MB): {}",
                                  overCap.size() == 1 ? "this file" : "these files", kStagedCap >> 20,
                                  JoinStrings(overCap, ", ")));
  // Runs last so that the new folder counts toward the cap, while being the one folder that isn't
  // pruned.
  for (const std::string& p : pruneEvidence(o.EvidenceDir, dir, kEvidenceCap, Now())) {
    if (o.Logf) o.Logf(fmt::format("evidence: removed {} to make room for newer evidence", p));
  }
  if (!errs.empty()) return Fail(Error::Join(errs));
  return Ok();
}

// Removes subfolders, not whole alert folders, until the tree fits the cap, and returns the paths
// removed. A root that can't be opened gives an empty list.
std::vector<std::string> pruneEvidence(const std::string& root, const std::string& keep, int64_t cap, Time now) {
  std::vector<std::string> removed;
  DIR* d = opendir(root.c_str());
  if (!d) return removed;
  int64_t total = 0;
  std::vector<std::string> candidates;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // keep counts toward the total but is no candidate, so the tree can end above the cap when
    // keep alone is too large.
    total += treeSize(path);
    if (path != keep) candidates.push_back(path);
  }
  closedir(d);
  // readdir gives no useful order. Alert IDs have digits of fixed width, so sorting the paths puts
  // the lower numbers first.
  std::sort(candidates.begin(), candidates.end());
  const Civil t = now.Local().Fields();
  // The kind is the outer loop, so memory goes from every candidate before any staged folder is
  // touched. With a cap of 100 and a total of 160, removing memory folders of 50 and 40 leaves 70,
  // and staged/ and program/ stay.
  for (const char* kind : {"memory", "staged", "program"}) {
    for (const std::string& c : candidates) {
      if (total <= cap) return removed;
      const std::string sub = c + "/" + kind;
      struct stat st {};
      if (lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const int64_t size = treeSize(sub);
      if (size <= 0) continue;
      std::error_code ec;
      std::filesystem::remove_all(sub, ec);
      // A failed removal is neither subtracted nor reported, and the loop goes on to the next
      // candidate.
      if (ec) continue;
      removed.push_back(sub);
      total -= size;
      const std::string line =
          fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}: QVL removed {}/ from this folder to make room for newer "
                      "evidence.\n",
                      t.year, t.month, t.day, t.hour, t.minute, kind);
      const std::string note = c + "/removed.txt";
      // Appending keeps earlier lines when the same folder loses another kind later. The note is a
      // courtesy: if it can't be opened, the removal still stands.
      const int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)writeAll(fd, line, note);
        ::close(fd);
      }
    }
  }
  return removed;
}

}  // namespace qvl::autopsy
