/*
 * Keeps the shield's files: the index of sources, the binary hash lists and small state files.
 * Writes go through writeFile, which replaces a file by renaming a finished one over it, so
 * readers see the old or the new content. SaveList writes hashes with a checksum and listReader
 * streams them back, checking as it goes. LoadSet merges several such streams into one set and
 * starts over without any list that proves damaged. The top-level domains chosen for routing live
 * in memory only, behind an atomic pointer.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/guarded.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "paths/paths.h"
#include "virozurav/internal.h"
#include "virozurav/virozurav.h"

namespace qvl {

template <>
struct jsonf::TableOf<virozurav::SourceState> {
  static constexpr const char* kName = "SourceState";
  static const Table<virozurav::SourceState>& Get() {
    static const Table<virozurav::SourceState> t = {
        F("count", &virozurav::SourceState::Count),
        F("version", &virozurav::SourceState::Version, Mode::OmitEmpty),
        F("fetched", &virozurav::SourceState::Fetched),
        F("from", &virozurav::SourceState::From, Mode::OmitEmpty),
        F("sha256", &virozurav::SourceState::SHA256, Mode::OmitEmpty),
        F("lastTry", &virozurav::SourceState::LastTry),
        F("lastError", &virozurav::SourceState::LastError, Mode::OmitEmpty),
        F("tlds", &virozurav::SourceState::TLDs, Mode::OmitEmpty),
        F("tldOthers", &virozurav::SourceState::TLDOthers, Mode::OmitEmpty),
    };
    return t;
  }
};

}  // namespace qvl

namespace qvl::virozurav {

namespace {

constexpr char kListMagic[8] = {'Q', 'V', 'L', 'N', 'S', '1', '\n', '\0'};
// The header is the 8-byte magic and an 8-byte count; the sum at the end is a SHA-256. Together
// they make the 48 bytes used in the size checks.
constexpr size_t kHeader = 16, kSum = 32;
// The shield's folder is root's alone: stats.json in it holds the names
// looked up lately.
constexpr mode_t kShieldDirMode = 0700;

// Labels of local or reserved use, which RouteTLDs counts in the total but does not offer for
// routing.
const std::set<std::string, std::less<>> kNonRoutable = {"local", "arpa",    "localhost", "lan",
                                                          "home",  "internal", "test",     "invalid",
                                                          "example", "onion", "localdomain", "corp"};

Error damaged(std::string_view id) { return Error::New(std::string(id) + ": the list file is damaged"); }

uint64_t GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Lowest byte first, whatever the machine's own order: 258 is written as 2, 1 and six zeros.
void PutLE(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// read may return less than asked, so it repeats until n bytes are in. The file ending early
// counts as failure.
bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t k = read(fd, b, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The streaming reader of one list file: every byte read goes through the
// checksum, every block is checked for order, and the sum at the end.
class listReader : public detail::HashStream {
 public:
  std::string id;
  File f;
  Error err;
  // next() returns an empty span both at the end and on damage, so whoever reads to the end must
  // look at this flag.
  bool failed = false;

  static Result<std::unique_ptr<listReader>> open(std::string_view id) {
    auto r = std::make_unique<listReader>();
    r->id = std::string(id);
    const std::string path = listFile(id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Path("open", path, errno));
    r->f = File(fd, path);
    struct stat st{};
    uint8_t head[kHeader];
    // The count in the header must fit the file's size: with 3 hashes the file has 72 bytes, and
    // (72 - 48) / 8 is 3. A cut or grown file is turned down before any hash is read.
    if (fstat(fd, &st) != 0 || st.st_size < 48 || !ReadFull(fd, head, kHeader) ||
        memcmp(head, kListMagic, 8) != 0 || (st.st_size - 48) % 8 != 0 ||
        GetLE(head + 8) != static_cast<uint64_t>(st.st_size - 48) / 8)
      return Fail(damaged(id));
    r->n = GetLE(head + 8);
    r->left = 8 * r->n;
    r->buf.resize(std::min<uint64_t>(r->left, 65536));
    // SaveList sums the header too, so it has to go in first.
    r->h.Add(head, kHeader);
    return r;
  }

  // The span points into dec and holds until the next call. Damage may show only at the final
  // checksum, after earlier blocks were handed out, so a user must throw those away when failed is
  // set.
  std::span<const uint64_t> next() override {
    if (failed || done_) return {};
    if (left == 0) {
      // An empty list: only the sum to check.
      if (!checkSum()) return fail();
      done_ = true;
      return {};
    }
    // The buffer and the remainder are both multiples of 8, so a block does not split a hash.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
    if (!ReadFull(f.Fd(), buf.data(), k)) return fail();
    h.Add(buf.data(), k);
    left -= k;
    dec.resize(k / 8);
    for (size_t i = 0; i < dec.size(); ++i) {
      dec[i] = GetLE(buf.data() + 8 * i);
      // Hashes must not descend, also across blocks, since prev carries over; equal neighbours
      // pass.
      if (dec[i] < prev) return fail();
      prev = dec[i];
    }
    // The sum is checked before the last block is handed out, so that block is held back if the
    // file is damaged.
    if (left == 0) {
      if (!checkSum()) return fail();
      done_ = true;
    }
    return dec;
  }

 private:
  friend class ListReaderAccess;
  bool checkSum() {
    uint8_t sum[kSum];
    if (!ReadFull(f.Fd(), sum, kSum)) return false;
    const std::string want = h.Sum();
    return memcmp(want.data(), sum, kSum) == 0;
  }
  std::span<const uint64_t> fail() {
    failed = true;
    err = damaged(id);
    buf.clear();
    buf.shrink_to_fit();
    return {};
  }
  uint64_t left = 0, prev = 0;
  std::vector<uint8_t> buf;
  std::vector<uint64_t> dec;
  detail::Sha256 h;
  bool done_ = false;
};

// Tells one state of a file from another: a replaced or rewritten list differs in inode, size or
// time, and a remembered verdict no longer applies.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};
// Lists that passed a full check, by id, with the file state that was checked.
Guarded<std::map<std::string, FileKey>>& GoodLists() {
  static Guarded<std::map<std::string, FileKey>> g;
  return g;
}

std::optional<FileKey> KeyOf(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Replaced as a whole, so a reader keeps a complete list while another thread stores a new one.
std::atomic<std::shared_ptr<const std::vector<std::string>>> routeTLDs{
    std::make_shared<const std::vector<std::string>>()};

}  // namespace

// ------------------------------------------------------------------ paths

std::string ShieldDir() {
  if (hooks::ShieldDir) return hooks::ShieldDir();
  return paths::DataDir() + "/virozurav";
}
static std::string listsDir() { return ShieldDir() + "/lists"; }
std::string listFile(std::string_view id) { return listsDir() + "/" + std::string(id) + ".bin"; }
std::string IndexFile() { return ShieldDir() + "/lists.json"; }
std::string ForgetFile() { return ShieldDir() + "/forget-recent"; }
std::string StatsFile() { return ShieldDir() + "/stats.json"; }

namespace detail {

// Makes the shield's folder (0700) and, below it, the target's folder; then
// writes "<base>.<random>.part" with `mode` and renames it over the target,
// retrying a failed rename every 50 ms for about 2 s.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string shield = ShieldDir();
  if (auto st = MkdirAll(shield, kShieldDirMode); !st) return st;
  // An older folder may have been made open to everyone.
  chmod(shield.c_str(), kShieldDirMode);
  const std::string dir(DirName(path));
  if (auto st = MkdirAll(dir, kShieldDirMode); !st) return st;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    // The temporary file lies beside the target, because a rename is atomic only within one file
    // system. O_EXCL refuses a name in use, and up to 100 names are tried.
    tmp = path + "." + std::to_string(RandomUint64() % 1000000000) + ".part";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Error::Path("open", tmp, errno));
  }
  if (fd < 0) return Fail(Error::Path("open", tmp, EEXIST));
  // The error is built from errno before this runs, so unlink cannot disturb it.
  const auto drop = [&](Error e) {
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t k = write(fd, data.data() + off, data.size() - off);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      const int e = errno;
      close(fd);
      return drop(Error::Path("write", tmp, e));
    }
    off += static_cast<size_t>(k);
  }
  // Some file systems report a failed write only on close, so this must be checked before the old
  // file is replaced.
  if (close(fd) != 0) return drop(Error::Path("close", tmp, errno));
  // The file was private while being written. The mode is set here because the umask would trim
  // one given to open.
  if (chmod(tmp.c_str(), mode) != 0) return drop(Error::Path("chmod", tmp, errno));
  for (int attempt = 0;; ++attempt) {
    if (rename(tmp.c_str(), path.c_str()) == 0) return Ok();
    // Attempts 0 to 40 are 41 tries with 40 pauses of 50 ms, thus 2 seconds.
    if (attempt == 40) return drop(Error::Path("rename", tmp, errno));
    Sleep(std::chrono::milliseconds(50));
  }
}

// A null result means the file could not be opened or its header is wrong; err may be null. Damage
// further in shows up while reading.
std::unique_ptr<HashStream> openListStream(std::string_view id, Error* err) {
  auto r = listReader::open(id);
  if (!r) {
    if (err) *err = r.error();
    return nullptr;
  }
  return std::move(*r);
}

}  // namespace detail

// ------------------------------------------------------------------ index

std::map<std::string, SourceState> LoadIndex() {
  std::map<std::string, SourceState> out;
  auto text = ReadFile(IndexFile());
  if (!text) return out;
  auto j = jsonf::Parse(*text);
  if (!j || !j->is_object()) return out;
  auto it = j->find("sources");
  if (it == j->end() || !it->is_object()) return out;
  for (const auto& [id, v] : it->items()) {
    SourceState s;
    // An entry that does not decode is skipped and the others stay. A missing or malformed index
    // gives an empty map.
    if (jsonf::DecodeInto(v, s)) out[id] = std::move(s);
  }
  return out;
}

Status SaveIndex(const std::map<std::string, SourceState>& index) {
  jsonf::Json sources = jsonf::Json::object();
  for (const auto& [id, s] : index) sources[id] = jsonf::Encode(s);
  jsonf::Json root = jsonf::Json::object();
  root["sources"] = std::move(sources);
  return detail::writeFile(IndexFile(), jsonf::Dump(root, 2), 0644);
}

// ------------------------------------------------------------------ list files

Status MarkForget() { return detail::writeFile(ForgetFile(), "", 0600); }

// The hashes must already be in ascending order: nothing sorts them here, and listReader calls a
// descending list damaged.
Status SaveList(std::string_view id, const std::vector<uint64_t>& hashes) {
  std::string data(kListMagic, 8);
  data.reserve(48 + 8 * hashes.size());
  PutLE(data, hashes.size());
  for (uint64_t h : hashes) PutLE(data, h);
  detail::Sha256 sum;
  sum.Add(data.data(), data.size());
  data += sum.Sum();
  return detail::writeFile(listFile(id), data, 0644);
}

// True only for a list that reads through with the right order and checksum. A good verdict is
// remembered, so the next call costs one stat while the file is unchanged.
bool HaveList(std::string_view id) {
  const std::string path = listFile(id);
  const auto key = KeyOf(path);
  if (!key) return false;
  {
    auto good = GoodLists().lock();
    if (auto it = good->find(std::string(id)); it != good->end() && it->second == *key) return true;
  }
  auto r = listReader::open(id);
  if (!r) return false;
  // Key the verdict by the open file, which a rename cannot change under us.
  struct stat st{};
  if (fstat((*r)->f.Fd(), &st) != 0) return false;
  // The hashes are not needed, but the checksum is known only after reading to the end.
  while (!(*r)->next().empty()) {
  }
  if ((*r)->failed) return false;
  GoodLists().lock()->insert_or_assign(
      std::string(id), FileKey{st.st_dev, st.st_ino, st.st_size,
                               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  return true;
}

// A text to compare with an earlier one: it changes when a list appears, goes or is replaced.
// Missing lists add nothing.
std::string ListsStamp(const std::vector<std::string>& categories) {
  std::string out;
  for (const Source* s : Sources(categories)) {
    struct stat st{};
    if (stat(listFile(s->ID).c_str(), &st) != 0) continue;
    out += s->ID + " " + std::to_string(st.st_size) + " " +
           std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + ";";
  }
  return out;
}

Loaded LoadSet(const std::vector<std::string>& categories) {
  // Grows by at least one id in each repeated round, and listed ids are not opened again, so the
  // loop ends.
  std::set<std::string> bad;
  for (;;) {
    Loaded out;
    std::vector<std::unique_ptr<listReader>> readers;
    for (const auto& cid : categories) {
      const int row = catIndex(cid);
      if (row < 0) continue;
      // Hashes carry their category as a bit of one byte: row 3 gives 8. That leaves room for rows
      // 0 to 7.
      for (const auto& s : AllCategories()[static_cast<size_t>(row)].Sources) {
        if (bad.contains(s.ID)) {
          out.missing.push_back(s.ID);
          continue;
        }
        auto r = listReader::open(s.ID);
        if (!r) {
          out.missing.push_back(s.ID);
          continue;
        }
        (*r)->bit = static_cast<uint8_t>(1u << row);
        readers.push_back(std::move(*r));
      }
    }
    // Plain pointers; readers must stay alive until merge has finished.
    std::vector<detail::HashStream*> streams;
    for (auto& r : readers) streams.push_back(r.get());
    out.set = detail::merge(streams);
    bool again = false;
    // A reader can fail after its first blocks have entered the set, so the set is built again
    // without it. With three lists and the second damaged, round two merges the other two and
    // reports the second as missing.
    for (auto& r : readers)
      if (r->failed) {
        bad.insert(r->id);
        again = true;
      }
    if (!again) return out;
  }
}

// Takes the whole folder, index and stats included, and ignores errors.
void RemoveLists() {
  std::error_code ec;
  std::filesystem::remove_all(ShieldDir(), ec);
}

// ------------------------------------------------------------------ top-level domains

std::vector<std::string> rankTLDs(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
  // The map hands over the labels in alphabetical order and the stable sort keeps it for ties: com
  // 5, app 9, net 5 gives app, com, net.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [k, _] : v) out.push_back(k);
  return out;
}

std::map<std::string, int> topTLDs(const std::map<std::string, int>& counts, size_t n) {
  std::map<std::string, int> out;
  auto ranked = rankTLDs(counts);
  for (size_t i = 0; i < ranked.size() && i < n; ++i) out[ranked[i]] = counts.at(ranked[i]);
  return out;
}

RoutedTLDs RouteTLDs(const std::vector<std::string>& categories, size_t largest) {
  RoutedTLDs out;
  const auto index = LoadIndex();
  std::map<std::string, int> merged;
  for (const Source* s : Sources(categories)) {
    auto it = index.find(s->ID);
    if (it == index.end()) continue;
    // The total covers everything counted, covered only the labels returned. With com 60, lan 10
    // and 30 others, total is 100 and covered 60.
    out.total += it->second.TLDOthers;
    for (const auto& [label, n] : it->second.TLDs) {
      out.total += n;
      if (!ValidName("x." + label) || kNonRoutable.contains(label)) continue;
      merged[label] += n;
    }
  }
  auto ranked = rankTLDs(merged);
  if (ranked.size() > largest) ranked.resize(largest);
  for (const auto& l : ranked) out.covered += merged[l];
  out.labels = std::move(ranked);
  return out;
}

void SetRouteTLDs(const std::vector<std::string>& labels) {
  // The cut to 240 comes before the sort, so labels given largest first lose the smallest ones,
  // not the last of the alphabet.
  std::vector<std::string> v(labels.begin(), labels.begin() + static_cast<ptrdiff_t>(std::min<size_t>(labels.size(), 240)));
  std::sort(v.begin(), v.end());
  routeTLDs.store(std::make_shared<const std::vector<std::string>>(std::move(v)));
}

// The caller shares ownership of this list, so a later SetRouteTLDs does not change or free it.
std::shared_ptr<const std::vector<std::string>> CurrentRouteTLDs() { return routeTLDs.load(); }

}  // namespace qvl::virozurav
