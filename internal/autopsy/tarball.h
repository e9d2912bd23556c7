// Readers for tar archives and gzip streams, enough to list the members of
// an archive a caught program left behind. Both are hostile input: every
// length is checked, metadata records are bounded, and member contents are
// read (never seeked over) so that whoever stacks a budget under them pays
// for every byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "autopsy/reader.h"
#include "base/error.h"

namespace qvl::autopsy {

// The largest extended-header or long-name record a tar header may carry.
inline constexpr int64_t kMaxTarMeta = int64_t{1} << 20;

// The unpacked bytes of a gzip stream (several streams one after another are
// read as one, as gzip itself does).
class gzipReader final : public reader {
 public:
  // Checks the stream's header before anything is unpacked.
  static Result<std::unique_ptr<gzipReader>> Open(reader& src);
  ~gzipReader() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct state;
  explicit gzipReader(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

struct tarHeader {
  std::string name;
  char type = 0;     // the type flag: '0' or NUL for a regular file
  int64_t size = 0;  // the length of its content in the archive
  bool regular() const { return type == '0' || type == '\0'; }
};

// Walks the headers of a tar archive (ustar, pax and GNU long names).
class tarReader {
 public:
  explicit tarReader(reader& r);
  // The next member, none at the end of the archive; what is left of the
  // previous member's content is read through first.
  Result<std::optional<tarHeader>> Next();
  // The current member's content.
  reader& content() { return member_; }

 private:
  class memberReader final : public reader {
   public:
    explicit memberReader(tarReader& t) : t_(t) {}
    Result<size_t> Read(std::span<char> buf) override;

   private:
    tarReader& t_;
  };

  Status skipRest();
  Result<std::string> readMeta(int64_t size);

  reader& r_;
  memberReader member_;
  int64_t left_ = 0;  // content bytes of the current member not yet read
  int64_t pad_ = 0;   // zero bytes after it, up to the next block
};

}  // namespace qvl::autopsy
