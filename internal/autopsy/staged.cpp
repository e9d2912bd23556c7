/*
 * Works out what the files and archives a program left behind hold, by comparing them with the
 * known baits and the person's real files. newKnown builds the two lists; known::classify then
 * judges one name, size and checksum, first by content and then by name. known::listArchive walks
 * a zip's directory or streams a tar and passes its members to classify, with the checksum behind
 * a callback so that it is worked out only when a size matches. Reading and walking are charged to
 * one shared budget, and once that is spent later steps fail with the same error.
 */
#include "autopsy/staged.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "autopsy/tarball.h"
#include "autopsy/zipdir.h"
#include "baits/owner.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::autopsy {

// ---- Shared values --------------------------------------------------------------

const re2::RE2& homePattern() {
  // Compiled on first use and shared afterwards. The match stops before the next slash:
  // "/Home/user1/docs" gives "/Home/user1", and "/home/" alone doesn't match.
  static const re2::RE2 re("(?i)^/(?:users|home)/[^/]+");
  return re;
}

namespace {

// The name ending from the last dot of the last part ("" when none).
std::string_view extOf(std::string_view path) {
  // Testing before the decrement lets the unsigned index reach 0 without wrapping. "a.tar.gz"
  // gives ".gz", and "dir.d/file" gives "" because the slash is met first.
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

}  // namespace

bool codeExtension(std::string_view path) {
  // The ending keeps its dot and is put in lower case, so the entries of codeExtensions have to be
  // written that way to match.
  const std::string ext = ToLower(extOf(path));
  return !ext.empty() && std::find(codeExtensions.begin(), codeExtensions.end(), ext) != codeExtensions.end();
}

// ---- The budget -----------------------------------------------------------------

const Error& spentError() {
  // The text is built from the same constants that set the limits, with the shift by 30 turning
  // bytes into GB, so the two can't drift apart.
  static const Error err = Error::Sentinel(fmt::format(
      "QVL goes through at most {} GB, {} archive entries and {} seconds' worth of what a program left, in all",
      kBudgetBytes >> 30, kBudgetEntries, kBudgetTime.count()));
  return err;
}

// The clock starts at the first call, not when the budget is made. Once out is set it stays set,
// so later calls fail even if bytes are given back.
Status budget::ok() {
  const Time now = Now();
  if (until.IsZero()) until = now.Add(kBudgetTime);
  if (!out && (bytes <= 0 || entries <= 0 || !now.Before(until))) out = true;
  if (out) return Fail(spentError());
  return Ok();
}

// All or nothing: with 100 bytes left, a request for 200 takes none of them but ends the whole
// budget. A request for exactly 100 succeeds, and the next ok() fails on the 0 left.
Status budget::take(int64_t n) {
  if (auto s = ok(); !s) return s;
  if (bytes < n) {
    out = true;
    return Fail(spentError());
  }
  bytes -= n;
  return Ok();
}

Status budget::entry() {
  if (auto s = ok(); !s) return s;
  --entries;
  return Ok();
}

// Charges after the read, for the bytes that really came. The buffer is first cut to what is left,
// so 5 remaining bytes turn a 4096-byte read into one of 5. ok() has already made sure that at
// least one byte remains; a buffer cut to nothing would look like the end of the data.
Result<size_t> budgetReader::Read(std::span<char> buf) {
  if (auto s = b_.ok(); !s) return Fail(s.error());
  if (static_cast<int64_t>(buf.size()) > b_.bytes) buf = buf.first(static_cast<size_t>(b_.bytes));
  auto n = r_.Read(buf);
  if (n) b_.bytes -= static_cast<int64_t>(*n);
  return n;
}

// Covers at most the first crcLimit bytes, read in pieces of up to 256 KiB. A failed read or a
// spent budget gives no checksum at all, so one from partly read data is never compared.
crcResult crcOf(reader& r, budget& b) {
  budgetReader br(r, b);
  std::vector<char> buf(1 << 18);
  uLong crc = crc32(0, nullptr, 0);
  for (int64_t left = crcLimit; left > 0;) {
    auto n = br.Read(std::span<char>(buf).first(static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    left -= static_cast<int64_t>(*n);
  }
  return static_cast<uint32_t>(crc);
}

crcResult fileCRC(const std::string& path, const config::UserInfo& person, budget& b) {
  if (!b.ok()) return std::nullopt;
  auto f = baits::OpenUserFile(path, person);
  if (!f) return std::nullopt;
  fileReader fr(*f);
  return crcOf(fr, b);
}

crcResult knownFile::crcOf(budget& b, const config::UserInfo& person) {
  if (!crcDone) {
    // Set before the reading, so a failure is remembered too: an unreadable file is tried once,
    // not again for each member of the same size.
    crcDone = true;
    crc = fileCRC(path, person, b);
  }
  return crc;
}

// ---- Known files ----------------------------------------------------------------

known newKnown(const std::map<std::string, std::string>& baitFiles, const std::vector<qvl::baits::Store>& stores,
               const std::map<std::string, std::string>& realFiles, const config::UserInfo& person) {
  known k;
  k.stores = stores;
  k.person = person;
  // A path that can't be looked up is left out of the lists. lstat doesn't follow links, so for a
  // link the size recorded is that of the link itself.
  auto add = [](std::vector<knownFile>& to, const std::string& path, const std::string& what) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    to.push_back(knownFile{path, what, static_cast<int64_t>(st.st_size)});
  };
  std::set<std::string> decoys;
  for (const auto& [path, name] : baitFiles) {
    // Entered before add looks at the disk, so a bait's path is kept out of the real files even
    // when the bait is gone. Both sides go through Clean, so two spellings of one path still meet.
    decoys.insert(paths::Clean(path));
    add(k.baits, path, name);
  }
  for (const auto& [path, store] : realFiles)
    if (!decoys.contains(paths::Clean(path))) add(k.reals, path, store);
  return k;
}

// Compares the last two parts without regard to case, or the last one when the name has no more.
// "loot\Default\Cookies" matches "/home/user1/app/Default/Cookies", and so does plain "Cookies";
// "Other/Cookies" doesn't.
bool tailMatch(std::string_view name, std::string_view knownPath) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string_view t = n;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const std::vector<std::string> np = Split(t, "/"), kp = Split(knownPath, "/");
  const size_t k = std::min<size_t>(2, np.size());
  if (kp.size() < k) return false;
  for (size_t i = 1; i <= k; ++i)
    if (!EqualFold(np[np.size() - i], kp[kp.size() - i])) return false;
  return true;
}

classified known::classify(std::string_view path, int64_t size, const crcFunc& crc) {
  // An empty file has no content worth comparing: every empty file would match.
  const bool withCRC = size != 0 && crc;
  // The callback runs at most once, when the first equal size turns up, and both lists share its
  // answer. For a tar this is needed: the callback reads the member from a forward-moving stream
  // and can't do so twice.
  bool asked = false;
  crcResult mine;
  auto sameBytes = [&](std::vector<knownFile>& files) -> const knownFile* {
    if (!withCRC) return nullptr;
    for (knownFile& k : files) {
      if (k.size != size) continue;
      if (!asked) {
        asked = true;
        mine = crc();
      }
      // Without a checksum for the member itself no content can match, so the search goes on to
      // the names.
      if (!mine) return nullptr;
      if (k.crcOf(budget, person) == mine) return &k;
    }
    return nullptr;
  };
  // Content goes before names, so a renamed copy is still recognised. With noBaitReads set the
  // baits aren't opened, though their names are still compared below.
  if (!noBaitReads)
    if (const knownFile* k = sameBytes(baits)) return {"bait", "a bait (" + k->what + "): fake, nothing lost"};
  if (const knownFile* k = sameBytes(reals)) return {"real", k->what + ": the same bytes as your real file " + k->path};
  for (const knownFile& k : baits)
    if (tailMatch(path, k.path)) return {"like-bait", "named like a bait (" + k.what + ")"};
  for (const knownFile& k : reals)
    if (tailMatch(path, k.path))
      return {"like-real", "named like " + k.what + "'s file " + std::string(BaseName(k.path)) +
                               " (its contents don't match that file as it is now; it may have changed since)"};
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // This view points into p, which has to live through the loops below.
  const std::string_view last = BaseName(p);
  for (const qvl::baits::Store& s : stores) {
    for (const std::string& pattern : s.Files) {
      const std::string_view part = BaseName(pattern);
      // Patterns with wildcards are passed over because the test that follows is plain equality,
      // not pattern matching.
      if (part.find_first_of("*?[") != std::string_view::npos) continue;
      if (EqualFold(part, last)) return {"like-real", "named like a file of " + s.Name};
    }
  }
  return {};
}

// ---- Archives -------------------------------------------------------------------

std::string archiveKind(const std::string& path, const config::UserInfo& person) {
  // Goes by the first 512 bytes, not by the file's ending. An unreadable file and an unknown
  // format both give "".
  auto f = baits::OpenUserFile(path, person);
  if (!f) return "";
  std::array<char, 512> head;
  fileReader fr(*f);
  auto n = readFull(fr, head);
  if (!n) return "";
  // Limited to the bytes really read, since the rest of the array is not initialised.
  const std::string_view h(head.data(), *n);
  using namespace std::string_view_literals;
  if (h.starts_with("PK\x03\x04"sv) || h.starts_with("PK\x05\x06"sv)) return "zip";
  // The signature shows just the gzip layer; whether a tar is inside comes out when listArchive
  // reads it.
  if (h.starts_with("\x1f\x8b"sv)) return "tar.gz";
  if (h.starts_with("7z\xbc\xaf\x27\x1c"sv)) return "7z";
  if (h.starts_with("Rar!\x1a\x07"sv)) return "rar";
  // The tar mark sits at offset 257 and is 5 bytes long, hence the 262.
  if (h.size() >= 262 && h.substr(257, 5) == "ustar") return "tar";
  return "";
}

namespace {

// The archive file read at offsets, charged to the budget.
class budgetSource final : public zipSource {
 public:
  budgetSource(const File& f, budget& b) : f_(f), b_(b) {}

  int64_t readAt(int64_t off, char* buf, size_t n) override {
    // The full request is charged before the disk is touched, and the unread part is returned
    // later: 100 asked and 40 present costs 40.
    if (auto s = b_.take(static_cast<int64_t>(n)); !s) return failWith(s.error());
    size_t done = 0;
    while (done < n) {
      const ssize_t r = pread(f_.Fd(), buf + done, n - done, off + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        b_.bytes += static_cast<int64_t>(n - done);
        return failWith(Error::Path("read", f_.Name(), errno));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    b_.bytes += static_cast<int64_t>(n - done);  // what the file did not have is not charged
    return static_cast<int64_t>(done);
  }

  bool entry() override {
    auto s = b_.entry();
    if (!s) err_ = s.error();
    return s.has_value();
  }

  const Error& err() const { return err_; }

 private:
  // The return value has room for a mere -1, so the reason is kept in err_ for zipEntries to
  // fetch.
  int64_t failWith(const Error& e) {
    err_ = e;
    return -1;
  }

  const File& f_;
  budget& b_;
  Error err_;
};

}  // namespace

Status zipEntries(const File& f, int64_t size, budget& b, const zipEach& each) {
  budgetSource src(f, b);
  switch (walkZipDirectory(src, size, [&](const zipRecord& r) { each(r.name, r.size, r.crc, r.folder); })) {
    case zipWalk::done:
      return Ok();
    case zipWalk::failed:
      return Fail(src.err());
    case zipWalk::notZip:
      return Fail(Error::New("not a zip archive QVL can read"));
    case zipWalk::shortList:
      break;
  }
  return Fail(Error::New("its list of files ends before the number it gives"));
}

archiveListing known::listArchive(const std::string& path, std::string_view kind) {
  archiveListing out;
  if (auto s = budget.ok(); !s) {
    out.err = s;
    return out;
  }
  auto f = qvl::baits::OpenUserFile(path, person);
  if (!f) {
    out.err = Fail(f.error());
    return out;
  }
  // Names are shown and stored as text: bytes that are no UTF-8 become U+FFFD.
  auto add = [&](std::string_view name, int64_t size, const crcFunc& crc) {
    // Both limits are tested before a name is added, and listedText outlives this call, so its
    // limit spans several archives. Members past a limit are counted but not classified, so their
    // content isn't read for a checksum.
    if (out.entries.size() >= kListedMembers || listedText >= kListedText) {
      ++out.more;
      return;
    }
    std::string text = capName(ToValidUTF8(name));
    listedText += text.size();
    // Has to come before the entry is built, which moves text away.
    classified c = classify(text, size, crc);
    out.entries.push_back(ArchiveEntry{std::move(text), size, std::move(c.what)});
  };

  if (kind == "zip") {
    struct stat st {};
    if (fstat(f->Fd(), &st) != 0) {
      out.err = Fail(Error::Path("stat", path, errno));
      return out;
    }
    out.err = zipEntries(*f, st.st_size, budget, [&](std::string_view name, uint64_t size, uint32_t crc, bool folder) {
      if (folder) return;
      // A size too large for int64_t becomes -1, which equals no known file's size, so such a
      // member is judged by its name.
      const int64_t n = size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(size);
      // The directory's own CRC: nothing is unpacked.
      add(name, n, [crc] { return crcResult(crc); });
    });
    return out;
  }
  if (kind != "tar" && kind != "tar.gz") return out;

  std::set<int64_t> sizes;
  for (const auto* files : {&baits, &reals})
    for (const knownFile& k : *files) sizes.insert(k.size);

  // The readers form a chain, each holding on to the one before: file, budget, buffer, then for
  // gzip the unpacker and a second budget reader. They are declared in that order so that they are
  // destroyed in reverse.
  fileReader file(*f);
  budgetReader packed(file, budget);
  bufReader buffered(packed, 4096);
  reader* src = &buffered;
  std::unique_ptr<gzipReader> gz;
  std::optional<budgetReader> unpacked;
  if (kind == "tar.gz") {
    auto g = gzipReader::Open(buffered);
    if (!g) {
      out.err = Fail(g.error());
      return out;
    }
    gz = std::move(*g);
    // Both the compressed and the unpacked bytes are charged.
    src = &unpacked.emplace(*gz, budget);
  }
  tarReader tar(*src);
  for (;;) {
    // Charged before the header is read, so folders and links count as well, though they are not
    // listed. An error here or below returns with the entries gathered so far still in out.
    if (auto s = budget.entry(); !s) {
      out.err = s;
      return out;
    }
    auto h = tar.Next();
    if (!h) {
      // A spent budget can surface as a read error of the tar or gzip layer, so the budget is
      // asked first and its own message wins.
      out.err = Fail(budget.out ? spentError() : h.error());
      return out;
    }
    if (!*h) return out;
    if (!(*h)->regular()) continue;
    const int64_t size = (*h)->size;
    // The callback reads the current member's content, so it has to run before the next call of
    // tar.Next(). It does, because add classifies at once and doesn't keep it.
    add((*h)->name, size, [&, size]() -> crcResult {
      if (!sizes.contains(size)) return std::nullopt;
      return crcOf(tar.content(), budget);
    });
  }
}

}  // namespace qvl::autopsy
