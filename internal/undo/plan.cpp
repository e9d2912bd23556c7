// The restore plan's record, its JSON form and digest, confined folders and
// the root checks.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <openssl/sha.h>

#include "base/jsonf.h"
#include "base/text.h"
#include "undo/internal.h"

namespace qvl::undo {

using jsonf::Json;

namespace {

// Writes a restore plan as JSON for output, hashes the part a restore depends on, and opens
// folders so that links can't lead a restore elsewhere. MarshalPlan and Plan::digest share the
// small builders for items, roots and counts, so a key added or dropped there changes the digest
// too. The digest uses its own writer, whose exact bytes matter, while the output goes through
// jsonf::Dump. For folders, checkRoot yields an id of device and inode, and openRoot later takes
// that id and returns a Dir only if the path still leads to the same folder.
Json copyJSON(const undo::Copy& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["volume"] = c.Volume;
  if (!c.Device.empty()) j["device"] = c.Device;
  j["created"] = c.Created.RFC3339();
  j["ours"] = c.Ours;
  j["kind"] = c.Kind;
  return j;
}

// Zero sizes, zero times and empty strings are left out, so a reader must take a missing "size" as
// 0. The digest hashes this form as well.
Json itemJSON(const Item& i) {
  Json j = Json::object();
  j["path"] = i.Path;
  j["kind"] = i.Kind;
  if (i.Size) j["size"] = i.Size;
  if (!i.Was.IsZero()) j["was"] = i.Was.RFC3339();
  if (!i.Now.IsZero()) j["now"] = i.Now.RFC3339();
  if (i.NowSize) j["nowSize"] = i.NowSize;
  if (!i.Copy.empty()) j["copy"] = i.Copy;
  if (!i.Why.empty()) j["why"] = i.Why;
  return j;
}

// An empty list gives [], never null. Order is kept, so the same items in another order give
// another digest.
Json itemsJSON(const std::vector<Item>& v) {
  Json a = Json::array();
  for (const auto& i : v) a.push_back(itemJSON(i));
  return a;
}

Json rootJSON(const RootInfo& r) {
  Json j = Json::object();
  j["path"] = r.Path;
  j["id"] = r.ID;
  if (r.Moved) j["moved"] = true;
  return j;
}

Json countsJSON(const Counts& c) {
  Json j = Json::object();
  j["restore"] = c.Restore;
  j["bytes"] = c.Bytes;
  j["unsure"] = c.Unsure;
  j["kept"] = c.Kept;
  j["new"] = c.New;
  j["skipped"] = c.Skipped;
  return j;
}

// Compact JSON written byte for byte as the digest needs it: "<", ">" and "&"
// escaped as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 as \ufffd, other control characters as \n, \r, \t or \u00XX.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and would pass
    // as ASCII below.
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
      // Moves on by a single byte, so a good character right after a bad byte is still read.
      i += 1;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  out += '"';
}

// Recurses through objects and arrays without any spaces, with keys in the order items() yields.
// Strings take writeString because dump() escapes differently and throws on invalid UTF-8, which
// file names may contain; numbers, booleans and null come from dump().
void writeValue(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        writeValue(out, v);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t n = 0; n < j.size(); ++n) {
        if (n) out += ',';
        writeValue(out, j[n]);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>());
      break;
    default:
      out += j.dump();
  }
}

}  // namespace

// Covers the copies' IDs, the roots, the files to restore, the unsure ones and the counts. The
// kept, new and skipped files enter only through their counts, and the notes and times not at all.
std::string Plan::digest() const {
  Json j = Json::object();
  if (Copies.empty()) {
    // No copies are hashed as null, not []; the two would give different digests.
    j["Copies"] = nullptr;
  } else {
    j["Copies"] = Json::array();
    for (const auto& c : Copies) j["Copies"].push_back(c.ID);
  }
  j["Roots"] = Json::array();
  for (const auto& r : Roots) j["Roots"].push_back(rootJSON(r));
  // Everything a restore would touch, also past the 2000 shown.
  j["Restore"] = itemsJSON(RestoreAll.size() > Restore.size() ? RestoreAll : Restore);
  j["Unsure"] = itemsJSON(UnsureAll.size() > Unsure.size() ? UnsureAll : Unsure);
  j["Counts"] = countsJSON(Counts);
  std::string text;
  writeValue(text, j);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return Hex(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

// The longest matching root wins: with /home/ann and /home/ann/Docs, a file in Docs gets the
// second. No match gives nullopt.
std::optional<RootInfo> Plan::rootFor(std::string_view path) const {
  std::optional<RootInfo> best;
  for (const auto& r : Roots)
    if (within(path, r.Path) && (!best || r.Path.size() > best->Path.size())) best = r;
  return best;
}

std::string MarshalCopies(const std::vector<undo::Copy>& copies) {
  Json a = Json::array();
  for (const auto& c : copies) a.push_back(copyJSON(c));
  return jsonf::Dump(a, 2);
}

// Lists only the shown items; "counts" and "truncated" tell that there are more. The digest is
// copied from p.Digest, not worked out here, so it must be set before.
std::string MarshalPlan(const Plan& p) {
  Json j = Json::object();
  if (!p.Alert.empty()) j["alert"] = p.Alert;
  if (!p.Program.empty()) j["program"] = p.Program;
  j["from"] = p.From.RFC3339();
  j["to"] = p.To.RFC3339();
  j["stopped"] = p.Stopped;
  if (p.Manual) j["manual"] = true;
  j["copies"] = Json::array();
  for (const auto& c : p.Copies) j["copies"].push_back(copyJSON(c));
  j["restore"] = itemsJSON(p.Restore);
  j["unsure"] = itemsJSON(p.Unsure);
  j["kept"] = itemsJSON(p.Kept);
  j["new"] = itemsJSON(p.New);
  j["skipped"] = itemsJSON(p.Skipped);
  j["counts"] = countsJSON(p.Counts);
  j["notes"] = p.Notes;
  j["roots"] = Json::array();
  for (const auto& r : p.Roots) j["roots"].push_back(rootJSON(r));
  j["digest"] = p.Digest;
  if (p.Truncated) j["truncated"] = true;
  if (p.Incomplete) j["incomplete"] = true;
  j["scanned"] = p.Scanned;
  return jsonf::Dump(j, 2);
}

namespace detail {

// Closes its own descriptor before taking the other's, and sets that one to -1 so it isn't closed
// twice. Without the self check, a move onto itself would close the descriptor it keeps.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) close(fd_);
}

// Opens rel below this folder, or the folder itself when rel is empty. The caller owns the
// descriptor and must close it.
Result<int> Dir::Open(std::string_view rel, int flags, mode_t mode) const {
  const std::string p = rel.empty() ? "." : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 refuses a mode other than 0 when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Absolute paths and ".." that climb out fail, and so does a link in any part of the path;
  // O_NOFOLLOW alone looks only at the last part.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, fd_, p.c_str(), &how, sizeof how);
  if (fd < 0) return Fail(Error::Path("open", p, errno));
  return static_cast<int>(fd);
}

Result<Dir> Dir::OpenDir(std::string_view rel) const {
  auto fd = Open(rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  return Dir(*fd);
}

// Only the last part of the path may not be a link here; links in earlier parts are followed.
Result<Dir> OpenDirAt(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  return Dir(fd);
}

// Device and inode in hex: device 2049 and inode 255 give "801:ff". A rename within the file
// system keeps the id.
std::string idOf(const struct stat& st) {
  return fmt::format("{:x}:{:x}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Result<std::string> openID(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::Errno(errno));
  return idOf(st);
}

// Uses lstat so that a link is seen as a link and refused, not followed. Returns the folder's id
// on success.
Result<std::string> checkRoot(const std::string& path, const std::string& sid, bool) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(Error::Path("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(path + " is a link: QVL doesn't restore through it");
  if (!S_ISDIR(st.st_mode)) return Fail(path + " isn't a folder");
  uint32_t uid = 0;
  auto [p, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), uid);
  // The whole text must be a decimal uid equal to the owner's: "1000" passes for uid 1000, while
  // "1000x", an empty text or a number too large is refused.
  if (sid.empty() || ec != std::errc() || p != sid.data() + sid.size() || uid != st.st_uid)
    return Fail(path + " doesn't belong to you, so QVL restores nothing there");
  return idOf(st);
}

// Checks twice, since the path can change between checkRoot and the open: first the id found at
// the path, then that of the folder really opened. The Dir returned is the one whose id was
// compared, so later opens through it don't depend on the path.
Result<Dir> openRoot(const std::string& path, const std::string& id, bool moved, const std::string& sid) {
  const std::string replaced =
      path + " isn't the folder the preview looked at (it was replaced, or is a link now): nothing was restored there";
  auto now = checkRoot(path, sid, moved);
  if (!now) return Fail(now.error());
  if (*now != id) return Fail(replaced);
  auto d = OpenDirAt(path);
  if (!d) return Fail(d.error());
  auto self = d->Open(".", O_RDONLY | O_DIRECTORY);
  if (!self) return Fail(replaced);
  auto got = openID(*self);
  // Closed before the comparison, so neither outcome leaks the descriptor.
  close(*self);
  if (!got || *got != id) return Fail(replaced);
  return d;
}

}  // namespace detail
}  // namespace qvl::undo
