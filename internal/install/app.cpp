// The desktop app's bundle: built around the bare program file shipped next
// to `qvl`, signed, swapped into /Applications in one rename, and taken away
// again through the staging folder. A bundle that isn't this system's own is
// never replaced or removed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <zlib.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/config.h"
#include "install/install.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::install {

namespace {

// Once SpareCallingApp sets this, closeApps returns at once for the rest of the process; nothing
// here sets it back.
std::atomic<bool> spare{false};

constexpr std::string_view kAppID = "com.brisvane.qvl";
constexpr std::string_view kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
constexpr size_t kMaxApp = 100663296;  // 96 MiB
constexpr size_t kIconPNG = 30012;
// The text is only for a person who finds the file. AppWanted looks at whether the file exists,
// never at what it says.
constexpr std::string_view kMarkerText =
    "The QVL app was left out on purpose: updates don't install it. Delete this file to get it back.\n";
// The app's own data in the person's home.
const std::vector<std::string> kAppData = {"Library/WebKit/com.brisvane.qvl", "Library/Caches/com.brisvane.qvl",
                                           "Library/HTTPStorages/com.brisvane.qvl",
                                           "Library/Saved Application State/com.brisvane.qvl.savedState"};

std::string marker() { return JoinPath(paths::SupportDir(), "qvl-app.off"); }

// Used to give each staging entry a name of its own, so an earlier leftover doesn't block a new
// build or removal.
int64_t nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().Sys().time_since_epoch()).count();
}

// Uses lstat, so a link counts as present even when its target is gone. Every lstat failure, not
// just a missing file, reads as absent.
bool lexists(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  const bool ok = lstat(path.c_str(), &st) == 0;
  if (out) *out = st;
  return ok;
}

// Registration is best effort: the result is dropped, so a failed or slow lsregister never fails
// an install or a removal.
void lsregister(std::vector<std::string> args) {
  args.insert(args.begin(), platform::Program(kLsregister));
  (void)Run(Command{.argv = args, .timeout = std::chrono::seconds(30)});
}

// A folder opened so that nothing below it is reached through a link or
// outside it.
int openBeneath(int dirfd, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects stray values; the mode must also stay 0 when no file is being
  // created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // O_NOFOLLOW guards only the last part of a path, while these cover every part. A link gives
  // ELOOP and a step outside dirfd gives EXDEV, which removeAppData relies on to tell these cases
  // from real errors.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// Creates a new file and fails if anything, even a link, already has that name. The caller
// therefore has to start from an empty folder.
Status writeIn(const std::string& dir, std::string_view rel, std::string_view data, mode_t mode) {
  const std::string path = JoinPath(dir, rel);
  if (auto st = MkdirAll(std::string(DirName(path)), 0755); !st) return st;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is turned into EIO, otherwise the loop would spin forever.
    if (n <= 0) return Fail(Error::Path("write", path, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask: under 077, 0755 would become 0700 and other users
  // couldn't run the app. fchmod sets it in full. The fsync comes before InstallApp renames the
  // bundle into place.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return Fail(Error::Path("sync", path, errno));
  return Ok();
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point to
}

// The app's program as a picture: a 256 x 256 shield on a rounded square,
// as an RGBA PNG of exactly kIconPNG bytes (a private chunk pads it).
std::string iconPNG() {
  constexpr int kSide = 256;
  std::string raw;
  // Each row is one filter byte and 256 pixels of 4 bytes, so 1025 bytes, and 262400 for the
  // picture.
  raw.reserve(kSide * (1 + kSide * 4));
  for (int y = 0; y < kSide; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < kSide; ++x) {
      // Distances from the centre in half pixels, since the centre lies between pixels 127 and
      // 128. Both of those give 1, and both 0 and 255 give 255, so the picture is symmetrical
      // without fractions.
      const int dx = std::abs(2 * x - 255), dy = std::abs(2 * y - 255);
      const bool square = std::max(dx, dy) < 232 || (dx - 200) * (dx - 200) + (dy - 200) * (dy - 200) < 32 * 32;
      // The shield keeps its full width down to row 150 and then narrows to a point. At row 150 dx
      // < 180 covers x 38 to 217, 180 pixels; at row 200 the limit is 180 - 100 = 80, which covers
      // x 88 to 167, 80 pixels.
      const bool inside = dx < 180 - std::max(0, y - 150) * 2 && y > 40 && y < 230;
      uint8_t r = 0, g = 0, b = 0, a = 0;
      // The shield is tested first so that it paints over the square. Pixels in neither stay fully
      // transparent.
      if (inside) r = 250, g = 250, b = 245, a = 255;
      else if (square) r = static_cast<uint8_t>(20 + y / 8), g = static_cast<uint8_t>(60 + y / 4), b = 160, a = 255;
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      raw += static_cast<char>(a);
    }
  }
  // compressBound gives the worst case, so the buffer can't be too small. compress2 then
  // overwrites size with the real length, to which idat is cut.
  uLongf size = compressBound(raw.size());
  std::string idat(size, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  idat.resize(size);

  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A PNG chunk's length counts the data alone, but its checksum covers the type and the data.
  auto chunk = [&](std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length 5 is spelled out because the literal holds zero bytes and would otherwise end at
  // the first. The fields say 8 bits per channel, RGBA, and default compression, filter and
  // interlace.
  png += chunk("IHDR", be32(kSide) + be32(kSide) + std::string("\x08\x06\x00\x00\x00", 5));
  png += chunk("IDAT", idat);
  // Each frame is 4 bytes of length, 4 of type and 4 of checksum. If fixed came to 10000, the
  // padding would be 20012 bytes. If the picture outgrew kIconPNG, the padding would be empty and
  // the result longer than kIconPNG.
  const size_t fixed = png.size() + 12 + 12;  // the padding chunk's frame and IEND
  // The lower-case first letter marks the chunk as one that PNG readers may skip.
  png += chunk("qvLp", std::string(kIconPNG > fixed ? kIconPNG - fixed : 0, '\0'));
  png += chunk("IEND", "");
  return png;
}

}  // namespace

// Accepts exactly three dotted runs of digits: 1.2.3 passes, while 1.2, 1..3 and v1.2.3 don't.
// Leading zeros and runs of any length pass.
bool Releasable(std::string_view v) {
  const std::vector<std::string> parts = Split(v, ".");
  if (parts.size() != 3) return false;
  for (const auto& p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

// Turns a program version into the plain three-part number the plist carries. v1.4.0-beta.2 gives
// 1.4.0; 1.4.0-rc.1 keeps its suffix, so it isn't Releasable and gives 0.0.0.
std::string BundleVersion(std::string_view version) {
  std::string v(version);
  if (v.starts_with("v")) v.erase(0, 1);
  if (const size_t dash = v.find('-'); dash != std::string::npos && v.compare(dash + 1, 5, "beta.") == 0)
    v.resize(dash);
  return Releasable(v) ? v : "0.0.0";
}

// Values go in without XML escaping, so an entry added here must not hold characters such as & or
// <. The version can't, because BundleVersion returns only digits and dots.
std::string InfoPlist(std::string_view version) {
  const std::string bv = BundleVersion(version);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  const std::pair<std::string_view, std::string> entries[] = {
      {"CFBundleIdentifier", std::string(kAppID)},
      {"CFBundleName", "QVL"},
      {"CFBundleDisplayName", "QVL"},
      {"CFBundleExecutable", "qvl-app"},
      {"CFBundleIconFile", "qvl"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleShortVersionString", bv},
      {"CFBundleVersion", bv},
      {"LSMinimumSystemVersion", "14.0"},
      {"NSHighResolutionCapable", ""},
      {"LSApplicationCategoryType", "public.app-category.utilities"},
  };
  for (const auto& [key, value] : entries) {
    out += fmt::format("\t<key>{}</key>\n", key);
    // mineOrNone recognises the bundle by the exact text of the identifier's string element.
    // Changing this format or the identifier would make QVL refuse its own installed app. The one
    // boolean key ignores its empty value.
    out += key == "NSHighResolutionCapable" ? "\t<true/>\n" : fmt::format("\t<string>{}</string>\n", value);
  }
  return out + "</dict>\n</plist>\n";
}

std::string Icns() {
  const std::string png = iconPNG();
  auto be32 = [](size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Both lengths include their own 8-byte headers. For a PNG of 30012 bytes the ic08 entry says
  // 30020 and the whole file 30028.
  return "icns" + be32(png.size() + 16) + "ic08" + be32(png.size() + 8) + png;
}

bool AppWanted() { return !lexists(marker()); }

bool appAsks() { return AppWanted() && lexists(paths::InstalledApp()); }

// Checks the path itself and then each folder above it, since whoever can change a parent folder
// can swap what lies below. A link is judged as itself, and Linux gives links mode 0777, so one on
// the way is refused.
Status RootOnly(const std::string& path) {
  std::string p = paths::Lexical(path);
  for (;;) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return Fail(Error::Path("lstat", p, errno));
    if (st.st_uid != 0) return Fail(fmt::format("{} isn't root's", p));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      // In a sticky folder others can add entries but can't rename or delete root's, so a mode
      // such as 1777 is accepted. It counts only for folders.
      const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
      const bool applications = p == "/Applications" && st.st_gid == 80 && !(st.st_mode & S_IWOTH);
      if (!sticky && !applications) return Fail(fmt::format("others may change {}", p));
    }
    if (p == "/" || p == ".") return Ok();
    p = paths::Lexical(DirName(p));
  }
}

// Builds and signs the whole bundle in staging, and only then puts it in place, so a failure at
// any earlier step leaves the installed app as it was.
Status InstallApp(const std::string& src) {
  struct stat st {};
  // The size is checked before reading so that a huge file is never loaded, and again on the bytes
  // read, because the file can change in between.
  if (stat(src.c_str(), &st) != 0 || st.st_size < 4 || static_cast<size_t>(st.st_size) > kMaxApp)
    return Fail(src + " isn't the QVL app");
  auto data = ReadFile(src);
  if (!data || data->size() < 4 || data->size() > kMaxApp) return Fail(src + " isn't the QVL app");
  // Fat headers are stored big-endian, so their bytes CA FE BA BE read here as 0xbebafeca; a
  // 64-bit Mach-O is little-endian and reads as 0xfeedfacf. The copy relies on the 4-byte minimum
  // above.
  uint32_t magic = 0;
  std::memcpy(&magic, data->data(), 4);  // little-endian here, as on a Mac
  // A Mac program (64-bit Mach-O or fat), or this platform's ELF program.
  if (magic != 0xfeedfacfu && magic != 0xbebafecau && data->compare(0, 4, "\x7f" "ELF") != 0)
    return Fail(src + " isn't a Mac program");
  const std::string bundle = paths::AppBundle();
  // Asked first so that a foreign app is refused before any work is done.
  if (auto st = detail::mineOrNone(bundle); !st) return st;
  auto staging = detail::stagingDir();
  if (!staging) return Fail(staging.error());
  const std::string b = JoinPath(*staging, fmt::format("QVL.app.new-{}", nanos()));
  removeAll(b);
  // From here on each failure goes through this, so no half-built bundle stays in staging.
  auto fail = [&](Error e) {
    removeAll(b);
    return Fail(std::move(e));
  };
  if (auto st = writeIn(b, "Contents/Info.plist", InfoPlist(Version), 0644); !st) return fail(st.error());
  if (auto st = writeIn(b, "Contents/Resources/qvl.icns", Icns(), 0644); !st) return fail(st.error());
  if (auto st = writeIn(b, "Contents/MacOS/qvl-app", *data, 0755); !st) return fail(st.error());
  // Has to follow all three writes, because the signature covers the bundle's contents and a later
  // change would break it.
  detail::signBundle(b);
  // Asked again because signing can take minutes and something else may have appeared at the path
  // meanwhile.
  if (auto st = detail::mineOrNone(bundle); !st) return fail(st.error());
  if (auto st = MkdirAll(std::string(DirName(bundle)), 0755); !st) return fail(st.error());
  // An exchange leaves no moment without an app at the path, and moves the old bundle to b. With
  // nothing there, NOREPLACE makes the rename fail if a bundle turns up after this check. Both
  // need staging and the target on one file system.
  const unsigned flags = lexists(bundle) ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, b.c_str(), AT_FDCWD, bundle.c_str(), flags) != 0) {
    // errno is captured before fail runs, since removing the staged bundle could overwrite it.
    const Error cause = Error::Errno(errno);
    return fail(Error::Wrapping("putting QVL.app in place: " + cause.Text(), cause));
  }
  removeAll(b);  // the old bundle, after a swap
  lsregister({"-f", bundle});
  return Ok();
}

// Ignores the version and only registers the installed bundle again; it reports success whatever
// lsregister does.
Status RefreshApp(std::string_view) {
  if (lexists(paths::InstalledApp())) lsregister({"-f", paths::AppBundle()});
  return Ok();
}

// Asks the app to quit, polls up to 30 times with 100 ms between, so about three seconds plus the
// time pgrep takes, and kills what is left.
void closeApps() {
  if (spare) return;
  (void)Run(Command{.argv = {"/usr/bin/pkill", "-TERM", "-x", "qvl-app"}, .timeout = std::chrono::seconds(10)});
  for (int i = 0; i < 30; ++i) {
    auto r = Run(Command{.argv = {"/usr/bin/pgrep", "-x", "qvl-app"}, .timeout = std::chrono::seconds(10)});
    // pgrep exits non-zero when nothing matches. If it can't be run at all, the wait also ends
    // here, without the kill.
    if (!r || r->exit_code != 0) return;
    Sleep(std::chrono::milliseconds(100));
  }
  (void)Run(Command{.argv = {"/usr/bin/pkill", "-KILL", "-x", "qvl-app"}, .timeout = std::chrono::seconds(10)});
}

// Has to be called before a removal starts, since closeApps reads the flag only on entry. The
// result tells whether an app is installed.
bool SpareCallingApp() {
  spare = true;
  return lexists(paths::InstalledApp());
}

// The marker is written before the removal, and the removal is tried even if the marker failed.
// When both fail, the marker's error is the one returned.
Status leaveAppOut() {
  Status first = MkdirAll(paths::SupportDir(), 0755);
  if (first) {
    first = WriteFileAtomic(marker(), kMarkerText);
    if (first && chmod(marker().c_str(), 0644) != 0) first = Fail(Error::Path("chmod", marker(), errno));
  }
  Status removed = detail::removeApp();
  return !first ? first : removed;
}

std::vector<Step> appSteps(std::string_view version) {
  // Takes effect when the list is built, not when the step runs. InstallApp later writes this
  // Version into Info.plist.
  if (!version.empty()) Version = std::string(version);
  return {{"Installing the QVL app", [] { return detail::appStep(); }, true}};
}

namespace detail {

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // readlink adds no terminator, so its count is the only sign of where the target ends.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// No value means the folder couldn't be opened; an empty folder gives an empty list. Names come in
// the file system's order, unsorted.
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

// Succeeds when nothing is at the path or when the bundle there is QVL's own. Anything that can't
// be shown to be QVL's, including a bundle with an unreadable plist, is refused.
Status mineOrNone(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::Path("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is there and isn't an app", path));
  const auto foreign = [&] {
    return Fail(Error::Refusal(fmt::format("an app called {} is there already and isn't QVL's: QVL leaves it alone",
                                           BaseName(path))));
  };
  // The plist is looked up from this descriptor, so the folder being examined stays the same even
  // if the path is swapped meanwhile.
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return foreign();
  File d(dir, path);
  // O_NONBLOCK keeps a named pipe in the plist's place from hanging the open; the fstat check then
  // refuses it as not a regular file.
  const int fd = openBeneath(dir, "Contents/Info.plist", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return foreign();
  File f(fd, path);
  struct stat fst {};
  if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > (1 << 20)) return foreign();
  auto text = f.ReadAll();
  // A plain text search, not a plist parse: a binary plist, or one with spaces inside the element,
  // counts as foreign.
  if (!text || text->find("<string>com.brisvane.qvl</string>") == std::string::npos) return foreign();
  return Ok();
}

Result<std::string> stagingDir() {
  const std::string dir = JoinPath(paths::SupportDir(), ".app-staging");
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  struct stat st {};
  // lstat makes a link in the folder's place fail here, before the chmod below could follow it to
  // another folder.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(fmt::format("{} isn't a folder", dir));
  int rc;
  while ((rc = lchown(dir.c_str(), 0, 0)) != 0 && errno == EINTR) {
  }
  // Only root can be expected to hand the folder to root, so for other users a failed chown is
  // accepted.
  if (rc != 0 && geteuid() == 0) return Fail(Error::Path("chown", dir, errno));
  // MkdirAll's mode matters only for a folder it creates; one already there may be open to others,
  // so the mode is set again.
  if (chmod(dir.c_str(), 0700) != 0) return Fail(Error::Path("chmod", dir, errno));
  return dir;
}

// Best effort: no failure is reported to InstallApp. The bundle is signed ad hoc when the program
// has no readable signature or only an ad-hoc one.
void signBundle(const std::string& bundle) {
  const std::string codesign = platform::Program("/usr/bin/codesign");
  auto r = Run(Command{.argv = {codesign, "-d", "--verbose=1", JoinPath(bundle, "Contents/MacOS/qvl-app")},
                       .timeout = std::chrono::seconds(60)});
  // A program that came with a real signature keeps it, because --force would replace it with an
  // ad-hoc one.
  if (r && r->Success() && (r->out + r->err).find("Signature=adhoc") == std::string::npos) return;
  (void)Run(Command{.argv = {codesign, "--force", "--sign", "-", bundle}, .timeout = std::chrono::seconds(120)});
}

// Moves the bundle into staging before deleting it, so the app vanishes from its place in one step
// rather than file by file.
Status takeAway(const std::string& bundle) {
  auto staging = stagingDir();
  if (!staging) return Fail(staging.error());
  lsregister({"-u", bundle});
  const std::string old = JoinPath(*staging, fmt::format("QVL.app.old-{}", nanos()));
  if (renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(Error::Path("rename", bundle, errno));
  struct stat st {};
  // The bundle could have been swapped between the caller's check and the rename, so what was
  // actually moved is judged again. If it isn't QVL's, it is moved back, unless something new has
  // taken the path.
  if (lstat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && mineOrNone(old)) {
    std::error_code ec;
    std::filesystem::remove_all(old, ec);
    if (ec) return Fail(Error::Path("remove", old, ec.value()));
    return Ok();
  }
  (void)renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE);
  return Fail(fmt::format("{} changed while it was being removed", bundle));
}

Status removeAppData(const std::string& home, const std::vector<std::string>& rels) {
  // An empty or relative home, or the root folder, is skipped and counts as success.
  if (home.empty() || home[0] != '/' || paths::Lexical(home) == "/") return Ok();
  const int dir = open(paths::Lexical(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return Ok();
  File d(dir, home);
  // Errors are gathered rather than returned, so one stubborn folder doesn't keep the others from
  // being removed.
  std::vector<std::string> errs;
  for (const std::string& rel : rels) {
    // Each part below the home is opened without following a link; the last
    // one is removed with what it holds.
    const std::string parent(DirName(rel));
    // For Library/WebKit/com.brisvane.qvl the parent is Library/WebKit. An entry directly in the
    // home has the parent "." and gets a duplicate, so that pfd and dir are separate descriptors.
    const int pfd = parent == "." ? dup(dir) : openBeneath(dir, parent, O_RDONLY | O_DIRECTORY);
    if (pfd < 0) {
      // Missing, or reached only through a link: nothing of the app's is there.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV)
        errs.push_back(Error::Path("open", JoinPath(home, parent), errno).Text());
      continue;
    }
    File p(pfd, parent);
    const std::string name(BaseName(rel));
    struct stat st {};
    if (fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errs.push_back(Error::Path("stat", JoinPath(home, rel), errno).Text());
      continue;
    }
    // A plain file or a link is unlinked itself; a link's target stays.
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(pfd, name.c_str(), 0) != 0) errs.push_back(Error::Path("remove", JoinPath(home, rel), errno).Text());
      continue;
    }
    // Removed through the descriptor's own path, so a folder swapped for a
    // link on the way is the link, never what it points to.
    std::error_code ec;
    std::filesystem::remove_all(fmt::format("/proc/self/fd/{}/{}", pfd, name), ec);
    if (ec) errs.push_back(Error::Path("remove", JoinPath(home, rel), ec.value()).Text());
  }
  if (!errs.empty()) return Fail(JoinStrings(errs, "; "));
  return Ok();
}

// Settles the first case that applies: asked to leave the app out now, asked earlier, a program
// next to qvl to install, or a bundle already there to register. The text returned says which it
// was.
Result<std::string> appStep() {
  // 1, 2.
  const char* no_app = getenv("QVL_NO_APP");
  // Only the exact value 1 counts. It also removes an app already installed and leaves the marker,
  // so later runs without the variable still skip the app.
  if (no_app && std::string_view(no_app) == "1") {
    if (auto st = leaveAppOut(); !st) return Fail(Error::Wrapping("left out, as asked: " + st.error().Text(), st.error()));
    return std::string("left out, as asked");
  }
  if (!AppWanted()) return std::string("left out, as asked earlier");
  // 3.
  auto self = hooks::Self();
  if (self) {
    const std::string src = JoinPath(DirName(paths::Lexical(*self)), "qvl-app");
    struct stat st {};
    // A qvl running from inside the installed bundle must not install the bundle from itself. A
    // program that is a link, or that someone other than root could change, isn't an error: it is
    // passed over and the next case decides.
    if (src != paths::InstalledApp() && lstat(src.c_str(), &st) == 0 && S_ISREG(st.st_mode) && RootOnly(src)) {
      if (auto r = InstallApp(src); !r) return Fail(r.error());
      return std::string("in Applications as \"QVL\"");
    }
  }
  // 4. There is no release to fetch the app from on this system.
  if (!lexists(paths::InstalledApp()))
    return std::string("not included in this copy of qvl: there is no desktop app for this system yet");
  lsregister({"-f", paths::AppBundle()});
  return std::string("in Applications as \"QVL\"");
}

// Each part is tried even if an earlier one failed, and the errors are joined. Having no app
// installed is a success.
Status removeApp() {
  closeApps();
  std::vector<std::string> errs;
  const std::string bundle = paths::AppBundle();
  struct stat st {};
  // A link or a plain file at the bundle's path is left there without an error.
  if (lstat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto mine = mineOrNone(bundle); !mine) errs.push_back(mine.error().Text());
    else if (auto gone = takeAway(bundle); !gone) errs.push_back(gone.error().Text());
  }
  // rmdir removes only an empty folder, so staging stays if anything is still in it. stagingDir
  // creates the folder when it is missing, and it goes again here.
  if (auto staging = stagingDir()) rmdir(staging->c_str());
  // The home folder comes from the config; if that can't be loaded, the app's data stays and no
  // error is reported.
  if (auto cfg = config::LoadConfig())
    if (auto st2 = removeAppData(cfg->User.Profile, kAppData); !st2) errs.push_back(st2.error().Text());
  if (!errs.empty()) return Fail(JoinStrings(errs, "; "));
  return Ok();
}

}  // namespace detail
}  // namespace qvl::install
